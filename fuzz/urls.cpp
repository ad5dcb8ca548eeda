// URLs and addresses as they arrive in request targets, Location headers,
// rules and settings: URL and request-target parsing with every view of the
// result, query strings, escapes in each mode, path cleaning, media types,
// host:port splitting (the transport's and the service endpoint's) and IP
// literals. Each input line is tried in each of these.
#include "harness.h"
#include "platform/http/form.h"
#include "platform/http/url.h"
#include "platform/ip.h"
#include "platform/tcp.h"
#include "qrytide/endpoint.h"

namespace qrytide::fuzz {
namespace {

namespace http = platform::http;

void views(const http::Url& u) {
  (void)u.escapedPath();
  (void)u.requestUri();
  (void)u.string();
  (void)u.hostname();
  (void)u.port();
  (void)u.query();
}

void oneLine(std::string_view line) {
  if (auto u = http::parseUrl(line)) views(*u);
  if (auto u = http::parseRequestUri(line)) views(*u);
  (void)http::parseQuery(line);
  for (auto mode : {http::Encoding::path, http::Encoding::pathSegment, http::Encoding::host,
                    http::Encoding::userPassword, http::Encoding::queryComponent, http::Encoding::fragment}) {
    auto plain = http::unescape(line, mode);
    auto escaped = http::escape(line, mode);
    if (mode != http::Encoding::host && mode != http::Encoding::userPassword) {
      auto back = http::unescape(escaped, mode);
      check(back && *back == line, "an escaped text does not unescape to itself");
    }
    (void)plain;
  }
  (void)http::cleanPath(line);
  (void)http::parseMediaType(line);
  if (auto hp = platform::splitHostPort(line)) {
    auto again = platform::splitHostPort(platform::joinHostPort(hp->first, hp->second));
    check(again && *again == *hp, "a split address does not join and split back to itself");
  }
  (void)detail::splitHostPort(line);
  (void)detail::parseURL(line);
  (void)platform::canonicalIp(line);
}

}  // namespace

void urls(Input in) {
  std::string_view rest = text(in);
  while (true) {
    std::size_t eol = rest.find('\n');
    oneLine(rest.substr(0, eol));
    if (eol == std::string_view::npos) break;
    rest = rest.substr(eol + 1);
  }
}

}  // namespace qrytide::fuzz
