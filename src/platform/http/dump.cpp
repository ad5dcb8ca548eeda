/*
 * Rebuilds a request's text from its parsed fields in one coroutine, which suspends only to read
 * the body and fails only when that read does.
 */
#include "platform/http/dump.h"

#include <fmt/format.h>

#include <algorithm>

namespace qrytide::platform::http {

Task<Result<std::string>> dumpRequest(Request& r, bool withBody, std::initializer_list<std::string_view> omit) {
  std::string out;
  std::string uri = r.requestUri.empty() ? r.url.requestUri() : r.requestUri;
  out += fmt::format("{} {} HTTP/{}.{}\r\n", r.method.empty() ? "GET" : r.method, uri, r.protoMajor, r.protoMinor);
  // An absolute target already names its host, so no Host line is written for it.
  bool absolute = r.requestUri.starts_with("http://") || r.requestUri.starts_with("https://");
  if (!absolute) {
    std::string host = r.host.empty() ? r.url.host : r.host;
    if (!host.empty()) out += "Host: " + host + "\r\n";
  }
  bool chunked = !r.transferEncoding.empty() && r.transferEncoding.front() == "chunked";
  if (!r.transferEncoding.empty()) {
    std::string te;
    for (const auto& t : r.transferEncoding) te += (te.empty() ? "" : ",") + t;
    out += "Transfer-Encoding: " + te + "\r\n";
  }
  Header shown;
  for (const auto& [k, vs] : r.header.entries()) {
    // Host and Transfer-Encoding were written above from the request's own fields; a copy from the
    // map would repeat them.
    if (k == "Host" || k == "Transfer-Encoding" || k == "Trailer") continue;
    bool hide = std::any_of(omit.begin(), omit.end(), [&](std::string_view o) { return equalFold(o, k); });
    for (const auto& v : vs) shown.add(k, hide ? "[omitted]" : v);
  }
  shown.write(out);
  out += "\r\n";
  if (withBody && r.body) {
    auto body = co_await readAll(*r.body);
    if (!body) co_return fail(body.error());
    if (chunked) {
      // An empty body gets no chunk here, because a chunk of size 0 is what ends the body.
      if (!body->empty()) out += fmt::format("{:x}\r\n{}\r\n", body->size(), *body);
      out += "0\r\n\r\n";
    } else {
      out += *body;
    }
    // The text was copied into the dump first, since this move empties it.
    r.body = std::make_shared<StringBody>(std::move(*body));
  }
  co_return out;
}

}  // namespace qrytide::platform::http
