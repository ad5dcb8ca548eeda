// The DNS pre-check for HTTP rules with ACME certificates: before a tunnel
// starts, each such rule's domain is looked up at its own name server and
// compared with the edge server's addresses; rules whose domain does not
// point at the edge server are listed in a warning table. It only warns.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "doh/dns.h"
#include "platform/error.h"
#include "qrytide/config.h"

namespace qrytide::commands {

// The public resolver asked for the edge server's addresses and the
// domains' name servers ("address:port"), and the port the name servers
// themselves are asked on.
inline std::string PublicDNSResolver = "1.1.1.1:53";
inline int NameServerPort = 53;
// Names another public resolver ("address:port") for the pre-check.
inline constexpr const char* kPublicDNSEnv = "QRYTIDE_PUBLIC_DNS";
// Takes PublicDNSResolver from the environment when it is set there.
void PublicDNSFromEnvironment();

// One rule whose domain does not point at the edge server.
struct dnsHttpRecord : Record {
  dnsHttpRecord(HttpRule r, std::vector<std::string> h, std::vector<std::string> s)
      : http(std::move(r)), hosts(std::move(h)), serverHosts(std::move(s)) {}
  HttpRule http;
  std::vector<std::string> hosts;
  std::vector<std::string> serverHosts;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

// Checks the ACME rules of the configuration (DefaultConfig() without
// one) and prints the warning table; the error is the first failed lookup,
// and then nothing is printed.
platform::Status checkDNSForLE();
platform::Status checkDNSForLE(const Configuration& config);

// (registrable domain, public suffix) of a domain or URL; two empty texts
// when it cannot be split, as for a domain that is itself a public suffix.
std::pair<std::string, std::string> getRootDomainName(std::string_view domain);

// True when one of the texts is an address equal to one of the addresses;
// an IPv4 address equals its IPv4-mapped IPv6 form.
bool hostExistsInSet(const std::vector<std::string>& hosts,
                     const std::vector<std::optional<boost::asio::ip::address>>& addresses);

// A client for the name server `server` (a host name as the NS record gives
// it), on NameServerPort.
doh::Client nsDialer(std::string_view server);

}  // namespace qrytide::commands
