/*
 * Parses, edits and writes URLs, and handles query strings and lexical path cleaning. parseUrl and
 * parseRequestUri both go through parseInto, which cuts the text into scheme, query, authority and
 * path and decodes most pieces with unescape. Going back, requestUri and string build text with
 * escape; both directions rest on shouldEscape and must name the same Encoding for a given part.
 * Url keeps its path decoded, with rawPath beside it only when escaping the path again would not
 * give the original spelling.
 */
#include "platform/http/url.h"
#include "platform/hex.h"
#include "platform/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qrytide::platform::http {

namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The one table of which bytes may stand as they are in which part. "a/b?c" becomes "a/b%3Fc" as a
// path but "a%2Fb%3Fc" as a single path segment.
constexpr bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  if (mode == Encoding::host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::path: return c == '?';
        case Encoding::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::queryComponent: return true;
        case Encoding::fragment: return false;
        // Only '/', '?' and '@' get this far in a host, since the others were let through above;
        // they end up escaped.
        case Encoding::host: break;
      }
      break;
    default: break;
  }
  if (mode == Encoding::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // Everything else is escaped, including '%', space and all bytes outside ASCII.
  return true;
}

// The bytes a path holds as they are: nothing to unescape, nothing to escape.
constexpr auto kPlainPathBytes = [] {
  std::array<bool, 256> t{};
  // Derived from shouldEscape, so the shortcut can't drift from the full rules. '?' isn't plain,
  // which sends targets with a query the long way.
  for (int c = 0; c < 256; ++c) t[c] = c != '%' && !shouldEscape(static_cast<unsigned char>(c), Encoding::path);
  return t;
}();

bool plainPath(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return kPlainPathBytes[c]; });
}

bool hasCtl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Error parseError(std::string_view text, std::string reason) {
  return Error(fmt::format("parse \"{}\": {}", text, reason));
}

// "scheme:" prefix, or none when the text does not start with one.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair{scheme, raw.substr(i + 1)};
    }
    return std::pair{std::string(), raw};
  }
  return std::pair{std::string(), raw};
}

// Takes [user[:password]@]host[:port]. The last '@' divides the two halves, so an earlier one
// belongs to the user part. The port stays within u.host; hostname() and port() split it off
// later.
Status parseAuthority(Url& u, std::string_view authority) {
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // After the bracket only nothing or a colon with digits may follow, as in "[::1]:80". A bare
    // colon is accepted as an empty port.
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(fmt::format("invalid port \"{}\" after host", rest));
      for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return fail(fmt::format("invalid port \"{}\" after host", rest));
      }
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Includes the colon, which the loop skips and the error message shows.
    auto port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port \"{}\" after host", port));
    }
  }
  QRY_TRY(u.host, unescape(host, Encoding::host));
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto colon = info.find(':');
    // Without a colon substr takes the whole text and the password stays unset. "u:" differs from
    // "u": it sets an empty password, and string() writes the colon back.
    QRY_TRY(u.username, unescape(info.substr(0, colon), Encoding::userPassword));
    if (colon != std::string_view::npos) {
      QRY_TRY(u.password, unescape(info.substr(colon + 1), Encoding::userPassword));
    }
  }
  return ok();
}

// Parses into `u`, which starts out empty.
Status parseInto(std::string_view raw, bool viaRequest, Url& u) {
  // Most request targets are a plain absolute path: that path alone, which
  // the steps below would come to.
  if (viaRequest && raw.starts_with('/') && plainPath(raw)) {
    u.path.assign(raw);
    return ok();
  }
  // Checked on the whole text before any decoding, so an escaped control character such as "%0A"
  // isn't refused here.
  if (hasCtl(raw)) return fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  if (raw == "*") {
    u.path = "*";
    return ok();
  }
  QRY_TRY(auto split, splitScheme(raw));
  u.scheme = std::move(split.first);
  std::string_view rest = split.second;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no slash the rest isn't taken apart: "mailto:a@b" has the opaque part
      // "a@b".
      u.opaque = std::string(rest);
      return ok();
    }
    if (viaRequest) return fail("invalid URI for request");
    auto segment = rest.substr(0, rest.find('/'));
    // Reached when splitScheme found no scheme, as for "1a:b". Such a text could be mistaken for
    // one with a scheme.
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    QRY_CHECK(parseAuthority(u, authority));
  }
  QRY_CHECK(u.setPath(rest));
  return ok();
}

Result<Url> parseImpl(std::string_view raw, bool viaRequest) {
  Url u;
  QRY_CHECK(parseInto(raw, viaRequest, u));
  return u;
}

// Whether `s` could be an escaped form worth keeping. It is more lenient than escape, letting '['
// and ']' stand, and doesn't look at the digits after '%'; escapedPath leaves those to unescape.
bool validEncoded(std::string_view s, Encoding mode) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        break;
      case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

}  // namespace

std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Encoding::queryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes escape for the same mode. It fails on a '%' without two hex digits after it, and for a
// host also on ASCII characters that may not stand there.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) {
        // Shows at most three characters, fewer when the text ends early.
        auto bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return fail(fmt::format("invalid URL escape \"{}\"", bad));
      }
      // In a host only bytes outside ASCII may be escaped, and "%25" (a
      // percent sign in an IPv6 zone).
      if (mode == Encoding::host && hexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
      // Passes over the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (c == '+' && mode == Encoding::queryComponent) {
      out += ' ';
    } else {
      if (mode == Encoding::host && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
        return fail(fmt::format("invalid character {} in host name", quote(std::string_view(&c, 1))));
      }
      out += c;
    }
  }
  return out;
}

// The first value of the key. A missing key and an empty value look alike here; values() tells
// them apart.
std::string Values::get(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}

// Points into map_, so the result must not be used after the key is deleted.
const std::vector<std::string>* Values::values(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void Values::del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

// Writes a key once per value, as in "a=1&a=2", in the map's order. A key with an empty list
// leaves no trace.
std::string Values::encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    auto key = queryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

// Keeps going past bad pairs: they are dropped, the first error is kept, and the good pairs are
// still returned. "a=1&b;c&d=%zz&e" gives a as "1" and e as "", with the error about the
// semicolon.
ParsedQuery parseQuery(std::string_view query) {
  ParsedQuery r;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!r.error) r.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!r.error) r.error = !key ? key.error() : value.error();
      continue;
    }
    r.values.add(std::move(*key), std::move(*value));
  }
  return r;
}

// Sets path and rawPath together from an escaped path, so that the two agree.
Status Url::setPath(std::string_view escaped) {
  // Most paths have nothing to unescape and nothing to escape: they are their
  // own decoded and escaped forms.
  if (plainPath(escaped)) {
    path.assign(escaped);
    rawPath.clear();
    return ok();
  }
  QRY_TRY(path, unescape(escaped, Encoding::path));
  // "/a%20b" is what escape would write anyway, so rawPath stays empty. "/a%2Fb" decodes to
  // "/a/b", from which the escaped slash couldn't be recovered, so the original is kept.
  if (escape(path, Encoding::path) == escaped) rawPath.clear();
  else rawPath = std::string(escaped);
  return ok();
}

std::string Url::escapedPath() const {
  // rawPath counts only while it still decodes to path. Code that changes path alone thus gets a
  // fresh escape instead of the old spelling.
  if (!rawPath.empty() && validEncoded(rawPath, Encoding::path)) {
    auto decoded = unescape(rawPath, Encoding::path);
    if (decoded && *decoded == path) return rawPath;
  }
  // escape would turn the star into "%2A".
  if (path == "*") return "*";
  return escape(path, Encoding::path);
}

// The target for a request line: path and query without scheme or host, and "/" for an empty path.
std::string Url::requestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      if (!host.empty() || !path.empty() || username) out += "//";
      if (username) {
        out += escape(*username, Encoding::userPassword);
        if (password) out += ":" + escape(*password, Encoding::userPassword);
        out += "@";
      }
      if (!host.empty()) out += escape(host, Encoding::host);
    }
    auto p = escapedPath();
    // Keeps a path without a leading slash from running into the host name.
    if (!p.empty() && p.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      auto segment = std::string_view(p).substr(0, p.find('/'));
      // A relative "a:b" would be read back as scheme "a"; "./a:b" is not.
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, Encoding::fragment);
  return out;
}

// The host without port or brackets: "[::1]:80" gives "::1". With a missing ']' everything after
// the '[' is returned.
std::string Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string Url::port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    // Looks for the colon behind the bracket, since those inside belong to the address; "[::1]"
    // has no port.
    auto close = h.find("]:");
    return close == std::string_view::npos ? std::string() : std::string(h.substr(close + 2));
  }
  auto colon = h.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

Result<Url> parseUrl(std::string_view text) {
  // The fragment comes off first, so a '?' or '/' inside it can't be taken for a query or path.
  auto hash = text.find('#');
  auto r = parseImpl(text.substr(0, hash), false);
  if (!r) return fail(parseError(text, r.error().message()));
  if (hash != std::string_view::npos) {
    auto frag = unescape(text.substr(hash + 1), Encoding::fragment);
    if (!frag) return fail(parseError(text, frag.error().message()));
    r->fragment = std::move(*frag);
  }
  return r;
}

Result<Url> parseRequestUri(std::string_view text) {
  Url u;
  QRY_CHECK(parseRequestUri(text, u));
  return u;
}

// Unlike parseUrl it doesn't split off a fragment: a '#' stays in the path or query. `out` must be
// empty on entry, and after a failure it may be partly filled.
Status parseRequestUri(std::string_view text, Url& out) {
  auto st = parseInto(text, true, out);
  if (!st) return fail(parseError(text, st.error().message()));
  return ok();
}

namespace {

// Whether the path is as cleanPathLexical leaves it: no empty, "." or ".."
// element and no final slash (but for the root itself).
bool isClean(std::string_view p) {
  // `p` must not be empty, since its first character is read below.
  if (p == "/") return true;
  std::size_t i = p.front() == '/' ? 1 : 0;
  for (;;) {
    const auto slash = p.find('/', i);
    const auto seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // A false answer only costs time: "../a" is refused here, yet cleanPathLexical returns it
    // unchanged.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

}  // namespace

// Resolves "." and ".." by text alone, without asking a file system. An empty path, or one that
// cancels out such as "a/..", becomes ".".
std::string cleanPathLexical(std::string_view p) {
  if (p.empty()) return ".";
  // Request paths are mostly clean already.
  if (isClean(p)) return std::string(p);
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    auto slash = p.find('/', i);
    auto seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? p.size() : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the element before it. With nothing left to remove it is dropped under a
      // root, so "/../a" gives "/a", but kept in a relative path, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The rooted form: the result starts with '/', and a final slash survives, so "a/b/../" becomes
// "/a/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanPathLexical(withRoot);
  // cleanPathLexical drops the final slash, so it is put back here, except for the root, which
  // already is one.
  if (withRoot.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace qrytide::platform::http
