/*
 * Turns the bytes of an HTTP/1.x reply into status, header fields and body for tests to inspect.
 * parseReply() keeps the input unchanged in raw and works on a copy, and setCookie() later
 * searches the parsed header.
 */
#include "support/raw_reply.h"

namespace qrytide::testing {

std::optional<platform::http::Cookie> RawReply::setCookie(std::string_view name) const {
  for (auto& c : platform::http::readSetCookies(header)) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

RawReply parseReply(const std::string& whole) {
  RawReply out;
  out.raw = whole;
  // Interim answers ("100 Continue") come before the reply itself.
  std::string raw = whole;
  // In "HTTP/1.1 100" index 9 is the first status digit, so a 1 there marks an interim head, which
  // is cut through its blank line.
  while (raw.size() > 12 && raw.starts_with("HTTP/1.") && raw[9] == '1' && raw.find("\r\n\r\n") != raw.npos) {
    raw.erase(0, raw.find("\r\n\r\n") + 4);
  }
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    auto eol = raw.find("\r\n", at);
    auto line = raw.substr(at, eol - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      out.header.add(line.substr(0, colon), std::string(platform::http::trimBlanks(line.substr(colon + 1))));
    }
    at = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  if (out.header.get("Transfer-Encoding") == "chunked") {
    std::string decoded;
    std::size_t pos = 0;
    for (;;) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(eol + 2, n);
      // For "5\r\nhello\r\n0\r\n\r\n" the data starts at 3 and pos moves to 3 + 5 + 2 = 10, the
      // "0" that ends the loop.
      pos = eol + 2 + n + 2;
    }
    body = decoded;
  }
  out.body = std::move(body);
  return out;
}

}  // namespace qrytide::testing
