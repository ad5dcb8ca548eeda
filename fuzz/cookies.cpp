// Cookies as both sides read them: each input line is one Cookie header of a
// visitor's request and one Set-Cookie header of an upstream's reply. What
// reads back as a Set-Cookie cookie is written again and must read back.
#include "harness.h"
#include "platform/http/cookie.h"
#include "platform/http/header.h"

namespace qrytide::fuzz {

void cookies(Input in) {
  namespace http = platform::http;
  http::Header request, reply;
  std::string_view rest = text(in);
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string line(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    request.add("Cookie", line);
    reply.add("Set-Cookie", line);
    (void)http::parseHttpDate(line);
  }
  for (const auto& c : http::readCookies(request)) (void)c.string();
  for (const auto& c : http::readSetCookies(reply)) {
    std::string line = c.string();
    if (line.empty()) continue;
    http::Header again;
    again.add("Set-Cookie", line);
    auto back = http::readSetCookies(again);
    check(back.size() == 1 && back[0].name == c.name, "a written Set-Cookie does not read back: " + line);
    check(back[0].string() == line, "a Set-Cookie changed through writing: " + line);
  }
}

}  // namespace qrytide::fuzz
