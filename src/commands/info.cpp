// The `info` command: what the configuration says about the tunnel.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "commands/commands.h"
#include "commands/table.h"
#include "platform/output.h"
#include "qrytide/config.h"

namespace qrytide::commands {

// Resolves a host to at most one IPv4 and one IPv6 address as text. When several of a kind are
// returned the last one wins, and a failed lookup leaves both empty.
HostAddresses lookupAddresses(const std::string& host) {
  HostAddresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  char text[INET6_ADDRSTRLEN];
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.v4 = text;
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        if (::inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], text, sizeof text)) out.v4 = text;
      } else if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) {
        out.v6 = text;
      }
    }
  }
  ::freeaddrinfo(res);
  return out;
}

void showInfo(Command&, const Args&) {
  const Configuration& config = DefaultConfig();
  HostAddresses addr = config.ServerHost.empty() ? HostAddresses{} : lookupAddresses(config.ServerHost);
  platform::print("Client:\n\tHostname: {}\n\tServer: {}\n\tIPv4: {}\n\tIPv6: {}\n\n", config.Hostname,
                  config.ServerHost, addr.v4, addr.v6);
  bool printed = false;
  // Empty tables print nothing, and the blank line goes before each later section only. With no
  // HTTP rules, "TCP services:" comes first without one and "Port Mappings:" follows after one.
  auto section = [&](std::string_view title, TableRecords& table) {
    if (table.empty()) return;
    platform::print("{}{}\n{}", printed ? "\n" : "", title, table.String());
    printed = true;
  };
  // A null entry in a list of the file is no rule.
  TableRecords https, ports, portmaps;
  for (const auto& r : config.Https) {
    if (r) https.emplace<httpRecord>(r);
  }
  for (const auto& r : config.Ports) {
    if (r) ports.emplace<tcpRecord>(r);
  }
  for (const auto& r : config.PortMappings) {
    if (r) portmaps.emplace<portMapRecord>(r);
  }
  section("HTTP services:", https);
  section("TCP services:", ports);
  section("Port Mappings:", portmaps);
}

}  // namespace qrytide::commands
