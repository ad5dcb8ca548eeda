/*
 * Chooses and checks the web endpoint the client talks to, and makes random record identifiers. An
 * address goes through detail::parseURL, which finds the scheme and host part, then
 * detail::splitHostPort, then leadingNumber for the port. SetServiceEndpoint stores its result in
 * gEndpoint as text, so GetServiceHostPort parses it again just like a configured or environment
 * value. The stored text is read and written under gEndpointMutex; the parsing helpers keep no
 * state.
 */
#include "qrytide/endpoint.h"
#include "platform/hex.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/output.h"
#include "platform/quote.h"
#include "qrytide/config.h"

namespace qrytide {
namespace {

std::mutex gEndpointMutex;
std::string gEndpoint(kDefaultServiceEndpoint);

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a host may hold unescaped.
bool hostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Percent-decoding as the URL parser does it. In a host, only bytes of 0x80
// and above (and "%25") may be escaped, and unescaped characters are checked.
platform::Result<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return platform::fail(fmt::format("invalid URL escape {}", platform::quote(s.substr(i, 3))));
      }
      // A first digit below 8 means a byte under 0x80: in a host "%41" is refused, "%C3" is
      // decoded and "%25" becomes a plain percent sign.
      if (host && platform::hexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return platform::fail(fmt::format("invalid URL escape {}", platform::quote(s.substr(i, 3))));
      }
      out += static_cast<char>(platform::hexDigitValue(s[i + 1]) << 4 | platform::hexDigitValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && !hostChar(static_cast<unsigned char>(c))) {
      return platform::fail(
          fmt::format("invalid character {} in host name", platform::quote(std::string_view(&c, 1))));
    }
    out += c;
  }
  return out;
}

// An empty text means no port and a lone ":" an empty one; both pass here, and GetServiceHostPort
// refuses them later.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

platform::Result<std::string> parseHost(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return platform::fail("missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text from the last colon is checked: "a:1:80" passes with ":80", and splitHostPort
    // later refuses the extra colon.
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return platform::fail(fmt::format("invalid port {} after host", platform::quote(colonPort)));
  }
  return unescape(host, true);
}

platform::Result<detail::ParsedURL> parseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return platform::fail("net/url: invalid control character in URL");
  }
  detail::ParsedURL url;
  std::string_view rest = raw;
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. Any other
  // character ends the search without a scheme, and rest stays the whole text.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return platform::fail("missing protocol scheme");
      url.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : url.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    // "localhost:8080" ends here: "localhost" is taken as the scheme and the host stays empty, so
    // splitHostPort then reports a missing port.
    if (!url.scheme.empty()) return url;  // opaque form: no host
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return platform::fail("first path segment in URL cannot contain colon");
    }
  }
  // Two slashes open the host part. Without a scheme, three slashes are read as a path, so "///x"
  // leaves the host empty.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // User details up to the last '@' are dropped: "u:p@h:443" leaves "h:443".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    QRY_TRY(url.host, parseHost(authority));
  }
  // The path is decoded only to refuse bad escapes; its text is thrown away.
  QRY_CHECK(unescape(rest, false));
  return url;
}

platform::Error addrError(std::string_view addr, std::string_view what) {
  if (addr.empty()) return platform::Error(std::string(what));
  return platform::Error(fmt::format("address {}: {}", addr, what));
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

namespace detail {

int leadingNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value is at most 2147483647 before the next multiplication and
    // cannot overflow a long long.
    if (value > 0x7fffffffLL) return 0;
  }
  if (digits == 0) return 0;
  return static_cast<int>(negative ? -value : value);
}

platform::Result<ParsedURL> parseURL(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view withoutFragment = raw.substr(0, hash);
  auto url = parseWithoutFragment(withoutFragment);
  if (!url) {
    return platform::fail(platform::Error::wrap(
        fmt::format("parse {}", platform::quote(withoutFragment)), url.error()));
  }
  if (hash != std::string_view::npos) {
    if (auto frag = unescape(raw.substr(hash + 1), false); !frag) {
      return platform::fail(
          platform::Error::wrap(fmt::format("parse {}", platform::quote(raw)), frag.error()));
    }
  }
  return url;
}

// In "[::1]:443" the bracket closes at index 4 and the last colon is at 5, which gives host "::1",
// j = 1, k = 5 and port "443".
platform::Result<HostPort> splitHostPort(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return platform::fail(addrError(hostport, "missing port in address"));
  HostPort out;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return platform::fail(addrError(hostport, "missing ']' in address"));
    // "[::1]" stops here; the check also keeps hostport[end + 1] below within the text.
    if (end + 1 == hostport.size()) return platform::fail(addrError(hostport, "missing port in address"));
    if (end + 1 != colon) {
      return platform::fail(addrError(
          hostport, hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address"));
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return platform::fail(addrError(hostport, "too many colons in address"));
    }
  }
  // j and k skip the bracket pair already accepted, so a further bracket in host or port is an
  // error.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return platform::fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return platform::fail(addrError(hostport, "unexpected ']' in address"));
  }
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

}  // namespace detail

platform::Status SetServiceEndpoint(std::string_view url) {
  auto parsed = detail::parseURL(url);
  if (!parsed) {
    platform::print("url parse error\n");
    return platform::fail(parsed.error());
  }
  auto hp = detail::splitHostPort(parsed->host);
  if (!hp) {
    fmt::print("split host port error: {}\n", parsed->host);
    return platform::fail(hp.error());
  }
  int port = 0;
  if (parsed->scheme == "https") {
    port = hp->port.empty() ? 443 : detail::leadingNumber(hp->port);
  } else if (parsed->scheme == "http") {
    port = hp->port.empty() ? 80 : detail::leadingNumber(hp->port);
  } else {
    return platform::fail("unrecognized scheme");
  }
  // An IPv6 literal keeps its brackets so the stored text parses again.
  std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  // Taken only after the checks have passed, so a refused address leaves the earlier endpoint in
  // place.
  std::lock_guard lock(gEndpointMutex);
  gEndpoint = fmt::format("{}://{}:{}", parsed->scheme, host, port);
  return platform::ok();
}

std::string ServiceEndpoint() {
  std::lock_guard lock(gEndpointMutex);
  return gEndpoint;
}

platform::Result<ServiceHostPort> GetServiceHostPort(std::string_view configured) {
  std::string source(configured);
  if (source.empty()) {
    const char* env = std::getenv(kServiceEndpointEnv);
    // A variable holding just white space counts as unset. The configured value is not trimmed, so
    // a trailing newline in it makes parseURL fail.
    source = trimSpace(env ? env : "");
  }
  if (source.empty()) source = ServiceEndpoint();
  QRY_TRY(auto parsed, detail::parseURL(source));
  QRY_TRY(auto hp, detail::splitHostPort(parsed.host));
  if (hp.port.empty()) return platform::fail("expecting explicit port from service endpoint, not found");
  return ServiceHostPort{parsed.scheme, hp.host, detail::leadingNumber(hp.port)};
}

platform::Result<ServiceHostPort> GetServiceHostPort() {
  // DefaultConfig is read without a lock here, so this form belongs to the thread that owns the
  // configuration; other threads pass the value from their copy to the overload.
  return GetServiceHostPort(DefaultConfig().ServiceEndpoint);
}

UID NewUID() {
  UID::Bytes16 b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Identifiers from a weaker source could collide or be guessed; nothing
    // sensible can go on without the system's random source.
    std::fputs("qrytide: system random source failed\n", stderr);
    std::abort();
  }
  // Sets the six fixed bits of a version-4 UUID and leaves 122 random: 0xff in byte 6 becomes
  // 0x4f, and in byte 8 it becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return UID(b);
}

}  // namespace qrytide
