/*
 * Checks and normalises IP address text by letting inet_pton parse it, so the accepted spellings
 * are those of the platform. The functions keep no state; zones and prefix lengths, which
 * inet_pton does not take, are split off first.
 */
#include "platform/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qrytide::platform {

bool isIpAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isIpLiteral(std::string_view text) {
  if (isIpAddress(text)) return true;
  auto zone = text.find('%');
  return zone != std::string_view::npos && zone + 1 < text.size() && text.substr(0, zone).find(':') != std::string_view::npos &&
         isIpAddress(text.substr(0, zone));
}

std::string canonicalIp(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out) ? out : "";
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

Status checkCIDR(std::string_view text) {
  auto refused = [&] { return fail("invalid CIDR address: " + std::string(text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return refused();
  std::string address(text.substr(0, slash));
  std::string_view prefix = text.substr(slash + 1);
  unsigned char buf[16];
  int bits = 0;
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) {
    bits = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    bits = 128;
  } else {
    return refused();
  }
  if (prefix.empty()) return refused();
  int length = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return refused();
    length = length * 10 + (c - '0');
    // Tested after each digit, so a long number is refused before length can overflow.
    if (length > bits) return refused();
  }
  return ok();
}

}  // namespace qrytide::platform
