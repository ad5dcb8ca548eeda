// Cookies: the Set-Cookie text a server sends and the Cookie header a client
// sends, with the peers' HTTP stack's validity rules.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"

namespace qrytide::platform::http {

class ResponseWriter;

enum class SameSite { unset, lax, strict, none };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::sys_seconds> expires;  // seconds: reaches back to 1601
  // > 0: seconds; < 0: delete now ("Max-Age=0"); 0: not sent.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::unset;

  // The Set-Cookie value; empty for an invalid name. A Domain that is not a
  // valid cookie domain (a host with a port, an IPv6 address) is dropped,
  // bytes not allowed in a value or path are dropped.
  std::string string() const;
};

// Adds the cookie's Set-Cookie line to the response header (when it has one).
void setCookie(ResponseWriter& w, const Cookie& c);
void setCookie(Header& h, const Cookie& c);

// The cookies of a request's Cookie headers, in order; invalid pairs are
// skipped; with a filter, only cookies of that name.
std::vector<Cookie> readCookies(const Header& h, std::string_view filter = {});
// Takes the cookies of that name out of a request's Cookie headers; other
// pairs stay as they were, and a header left empty goes.
void removeCookie(Header& h, std::string_view name);
// The cookies of a response's Set-Cookie headers.
std::vector<Cookie> readSetCookies(const Header& h);

bool isCookieNameValid(std::string_view name);
bool validCookieDomain(std::string_view domain);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::sys_seconds t);
inline std::string httpDate(std::chrono::system_clock::time_point t) {
  return httpDate(std::chrono::floor<std::chrono::seconds>(t));
}
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace qrytide::platform::http
