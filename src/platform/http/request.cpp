#include "platform/http/request.h"

#include <cstring>

#include "platform/http/cookie.h"

namespace qrytide::platform::http {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8 | std::uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Standard alphabet with padding, as strict as the peers' decoder.
std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad) return std::nullopt;
      auto pos = kB64.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(pos);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  Task<Status> serveHttp(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

Task<Result<std::size_t>> StringBody::read(std::span<std::byte> buf) {
  if (pos_ >= data_.size()) co_return fail(EofError());
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

Task<Result<std::string>> readAll(Body& body, std::size_t limit) {
  std::string out;
  std::byte chunk[16384];
  for (;;) {
    auto n = co_await body.read(chunk);
    if (!n) {
      if (n.error().is(ErrorKind::eof)) co_return out;
      co_return fail(n.error());
    }
    if (out.size() + *n > limit) co_return fail("http: request body too large");
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

std::vector<Cookie> Request::cookies(std::string_view name) const { return readCookies(header, name); }

Result<Cookie> Request::cookie(std::string_view name) const {
  auto all = readCookies(header, name);
  if (all.empty()) return fail("http: named cookie not present");
  return all.front();
}

void Request::addCookie(const Cookie& c) {
  auto pair = c.name + "=" + c.value;
  if (auto existing = header.get("Cookie"); !existing.empty()) {
    header.set("Cookie", std::string(existing) + "; " + pair);
  } else {
    header.set("Cookie", pair);
  }
}

std::optional<std::pair<std::string, std::string>> Request::basicAuth() const {
  auto auth = header.get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !equalFold(auth.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  auto decoded = base64Decode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

void Request::setBasicAuth(std::string_view user, std::string_view password) {
  header.set("Authorization", "Basic " + base64Encode(std::string(user) + ":" + std::string(password)));
}

Result<Request> Request::make(std::string method, std::string_view url, std::string body) {
  QRY_TRY(auto u, parseUrl(url));
  Request r;
  r.method = std::move(method);
  r.host = u.host;
  r.requestUri = u.requestUri();
  r.url = std::move(u);
  r.contentLength = static_cast<std::int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

HandlerPtr handlerFunc(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace qrytide::platform::http
