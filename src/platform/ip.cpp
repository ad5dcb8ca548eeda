#include "platform/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qrytide::platform {

bool isIpAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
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

}  // namespace qrytide::platform
