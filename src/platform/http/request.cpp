/*
 * Implements the in-memory body, the bounded body reader, and the cookie and Basic credential
 * helpers, which work directly on the header map. Request::make() wraps its text in a StringBody,
 * and readAll() drains any Body through read() until the eof error, which is the normal end of a
 * stream. A plain function becomes a Handler through a small adapter.
 */
#include "platform/http/request.h"

#include <cstring>

#include "platform/base64.h"
#include "platform/http/cookie.h"

namespace qrytide::platform::http {

namespace {

// Owns the function, so the handler must outlive the task: a coroutine lambda keeps its captures
// in the stored closure, not in its frame.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  Task<Status> serveHttp(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

// Ten bytes read through a 4-byte buffer arrive as 4, 4 and 2, then EofError. The position never
// goes back, so a body can be consumed once.
Task<Result<std::size_t>> StringBody::read(std::span<std::byte> buf) {
  if (pos_ >= data_.size()) co_return fail(EofError());
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

const Error& BodyTooLargeError() {
  static const Error e = Error::sentinel("http: request body too large");
  return e;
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
    // Tested before appending, so the result never exceeds the limit; exactly limit bytes still
    // pass.
    if (out.size() + *n > limit) co_return fail(BodyTooLargeError());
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
    // The joined string is complete before set() replaces the value that existing was read from.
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
  // The first colon splits: "u:p:q" gives "u" and "p:q". A password may contain colons, a user
  // name may not.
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
  // Host and request target are taken from u before it is moved, and the length before body is
  // moved.
  r.host = u.host;
  r.requestUri = u.requestUri();
  r.url = std::move(u);
  r.contentLength = static_cast<std::int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

HandlerPtr handlerFunc(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace qrytide::platform::http
