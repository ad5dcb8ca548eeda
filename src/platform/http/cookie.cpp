/*
 * Converts cookies to header text and back. Writing is lenient: a Cookie is rendered as one
 * Set-Cookie line, with bad bytes dropped from value and path, and a bad domain left out. Reading
 * is strict: header lines are split at semicolons, and a pair whose name or value holds a refused
 * byte is skipped whole, without affecting its neighbours. No state is kept between calls, so the
 * header passed in is all that a caller has to guard.
 */
#include "platform/http/cookie.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ctime>

#include "platform/http/request.h"
#include "platform/quote.h"

namespace qrytide::platform::http {

namespace {

// Space and comma pass here, and sanitizeValue then quotes the value. A semicolon must not pass,
// since the readers split on it before looking at quotes.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// The bytes of v that `valid` accepts; when it refuses any, the first one
// refused is logged as the peers' HTTP stack does.
template <class Valid>
std::string sanitizeOrWarn(std::string_view field, Valid valid, std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool warned = false;
  for (unsigned char c : v) {
    if (valid(c)) {
      out += static_cast<char>(c);
    } else if (!warned) {
      warned = true;
      stdLog(fmt::format("net/http: invalid byte {} in {}; dropping invalid bytes", quoteRune(c), field));
    }
  }
  return out;
}

// The quotes are added after the filter, which would otherwise strip them: `a b` becomes `"a b"`,
// and parseValue with allowQuotes gives back `a b`.
std::string sanitizeValue(std::string_view v) {
  std::string out = sanitizeOrWarn("Cookie.Value", validValueByte, v);
  if (out.find_first_of(" ,") != std::string::npos) {
    return "\"" + out + "\"";
  }
  return out;
}

std::string sanitizePath(std::string_view v) { return sanitizeOrWarn("Cookie.Path", validPathByte, v); }

// Refuses the whole value at the first bad byte instead of dropping it. One outer pair of quotes
// is removed at most; the size check keeps a lone `"` from counting as a pair, so it then fails as
// an invalid byte.
std::optional<std::string> parseValue(std::string_view raw, bool allowQuotes) {
  if (allowQuotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (!validValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if after a dot makes a leading hyphen, or a second leading dot, fail by the same
  // tests as inside the name.
  char last = '.';
  bool letter = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so its length and final
  // hyphen are tested here.
  return last != '-' && partlen <= 63 && letter;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), so the order matters. Fixed tables
// keep the dates English in any locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool isCookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

bool validCookieDomain(std::string_view domain) {
  if (isCookieDomainName(domain)) return true;
  if (domain.find(':') != std::string_view::npos) return false;
  in_addr addr{};
  return inet_pton(AF_INET, std::string(domain).c_str(), &addr) == 1;
}

std::string httpDate(std::chrono::sys_seconds t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT".
  std::string s(text);
  // Turning dashes into spaces lets a single scan format read both forms.
  for (char& c : s) {
    if (c == '-') c = ' ';
  }
  char day[4] = {}, mon[4] = {}, zone[8] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
  // %n is not counted in the result, hence 8 for nine arguments. Comparing its position with the
  // length rejects trailing text, and the field widths leave room for the terminator in each
  // buffer.
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %d %3[A-Za-z] %d %d:%d:%d %7s%n", day, &d, mon, &y, &hh, &mm, &ss, zone,
                  &used) != 8 ||
      static_cast<std::size_t>(used) != s.size()) {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(kMonths[i]) == mon) month = i;
  }
  if (month < 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = month;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, the inverse of gmtime_r in httpDate; mktime would shift them
  // by the local zone.
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

// An invalid name yields an empty string, which setCookie takes as the sign to add no header.
std::string Cookie::string() const {
  if (!isCookieNameValid(name)) return {};
  std::string b = name + "=" + sanitizeValue(value);
  if (!path.empty()) b += "; Path=" + sanitizePath(path);
  if (!domain.empty()) {
    if (validCookieDomain(domain)) {
      b += "; Domain=";
      b += domain.front() == '.' ? domain.substr(1) : domain;
    } else {
      stdLog(fmt::format("net/http: invalid Cookie.Domain {}; dropping domain attribute", quote(domain)));
    }
  }
  if (expires) {
    std::time_t secs = static_cast<std::time_t>(expires->time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&secs, &tm);
    if (tm.tm_year + 1900 >= 1601) b += "; Expires=" + httpDate(*expires);
  }
  // Zero means the attribute is unset, so immediate expiry is held as a negative number and
  // written as Max-Age=0.
  if (maxAge > 0) b += fmt::format("; Max-Age={}", maxAge);
  else if (maxAge < 0) b += "; Max-Age=0";
  if (httpOnly) b += "; HttpOnly";
  if (secure) b += "; Secure";
  switch (sameSite) {
    case SameSite::unset: break;
    case SameSite::none: b += "; SameSite=None"; break;
    case SameSite::lax: b += "; SameSite=Lax"; break;
    case SameSite::strict: b += "; SameSite=Strict"; break;
  }
  return b;
}

void setCookie(Header& h, const Cookie& c) {
  if (auto v = c.string(); !v.empty()) h.add("Set-Cookie", std::move(v));
}

void setCookie(ResponseWriter& w, const Cookie& c) { setCookie(w.header(), c); }

// An empty filter accepts every name. Duplicates are kept in header order, and a pair without `=`
// gets an empty value: `a=1; b` gives a as "1" and b as "".
std::vector<Cookie> readCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (std::string_view line : h.values("Cookie")) {
    line = trimBlanks(line);
    while (!line.empty()) {
      auto semi = line.find(';');
      auto part = trimBlanks(line.substr(0, semi));
      // The line is advanced before any `continue`, or a skipped part would loop forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      auto name = part.substr(0, eq);
      if (!isCookieNameValid(name)) continue;
      if (!filter.empty() && filter != name) continue;
      auto value = parseValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
      if (!value) continue;
      out.push_back(Cookie{.name = std::string(name), .value = std::move(*value)});
    }
  }
  return out;
}

// Removes every pair of that name: `a=1; b=2; a=3` without a becomes `b=2`. Other pairs are kept
// as text, even ones readCookies would skip. A line left empty disappears, and with no match the
// header is not touched.
void removeCookie(Header& h, std::string_view name) {
  const auto lines = h.values("Cookie");
  if (lines.empty() || name.empty()) return;
  std::vector<std::string> kept;
  bool removed = false;
  for (std::string_view line : lines) {
    std::string rest;
    while (!line.empty()) {
      auto semi = line.find(';');
      auto part = trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      if (trimBlanks(part.substr(0, part.find('='))) == name) {
        removed = true;
        continue;
      }
      if (!rest.empty()) rest += "; ";
      rest += part;
    }
    if (!rest.empty()) kept.push_back(std::move(rest));
  }
  if (!removed) return;
  // The rebuilt lines in kept own their text, so they outlive the deletion of the old ones.
  h.del("Cookie");
  for (auto& line : kept) h.add("Cookie", std::move(line));
}

// Unlike in readCookies, a first part without `=` discards the line. A malformed attribute costs
// only itself, and when one is repeated the last usable one wins.
std::vector<Cookie> readSetCookies(const Header& h) {
  std::vector<Cookie> out;
  for (std::string_view line : h.values("Set-Cookie")) {
    std::vector<std::string_view> parts;
    line = trimBlanks(line);
    // Pushes before testing for the end, so parts[0] exists even for an empty line.
    while (true) {
      auto semi = line.find(';');
      parts.push_back(trimBlanks(line.substr(0, semi)));
      if (semi == std::string_view::npos) break;
      line.remove_prefix(semi + 1);
    }
    auto eq = parts[0].find('=');
    if (eq == std::string_view::npos) continue;
    auto name = parts[0].substr(0, eq);
    if (!isCookieNameValid(name)) continue;
    auto value = parseValue(parts[0].substr(eq + 1), true);
    if (!value) continue;
    Cookie c{.name = std::string(name), .value = std::move(*value)};
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      auto aeq = parts[i].find('=');
      auto attr = lowerAscii(parts[i].substr(0, aeq));
      // Quotes are not stripped from attributes, so `Path="/x"` is refused and the path stays
      // unset.
      auto val = parseValue(aeq == std::string_view::npos ? std::string_view() : parts[i].substr(aeq + 1), false);
      if (!val) continue;
      if (attr == "samesite") {
        auto v = lowerAscii(*val);
        c.sameSite = v == "lax" ? SameSite::lax : v == "strict" ? SameSite::strict : v == "none" ? SameSite::none : SameSite::unset;
      } else if (attr == "secure") {
        c.secure = true;
      } else if (attr == "httponly") {
        c.httpOnly = true;
      } else if (attr == "domain") {
        c.domain = *val;
      } else if (attr == "max-age") {
        char* end = nullptr;
        long secs = std::strtol(val->c_str(), &end, 10);
        // "0" is accepted, but "" and "010" are skipped, as is anything with text after the
        // digits.
        if (val->empty() || *end != '\0' || (secs != 0 && (*val)[0] == '0')) continue;
        // Zero becomes -1 because 0 in the field means unset; string() turns it back into
        // Max-Age=0.
        c.maxAge = secs <= 0 ? -1 : static_cast<int>(secs);
      } else if (attr == "expires") {
        // An unreadable date leaves expires unset, and the cookie is still returned.
        c.expires = parseHttpDate(*val);
      } else if (attr == "path") {
        c.path = *val;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qrytide::platform::http
