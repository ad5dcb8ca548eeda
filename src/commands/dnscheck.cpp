/*
 * Finds ACME rules whose domain resolves somewhere other than the edge server. checkDNSForLE
 * resolves the edge host once, then takes each such rule through the public suffix split, an NS
 * lookup at the public resolver and a host lookup at the first name server returned. Mismatches
 * gather in a table that is printed after the loop, so a lookup error midway returns before any
 * output. The resolver address is a global read when the check starts, so PublicDNSFromEnvironment
 * has to run earlier to have an effect.
 */
#include "commands/dnscheck.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/http/url.h"
#include "platform/output.h"
#include "platform/tcp.h"

namespace qrytide::commands {

namespace {

namespace ip = boost::asio::ip;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// An IPv4-mapped IPv6 address as its IPv4 address, so that the two forms
// compare equal.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// A text that is not an address gives none.
std::optional<ip::address> parseAddress(const std::string& text) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// Loaded once, on the first call, and kept for the life of the process. psl_latest is the fallback
// for a libpsl without built-in data; the result can still be null, which getRootDomainName tests.
const psl_ctx_t* publicSuffixList() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* builtin = psl_builtin();
    return builtin ? builtin : psl_latest(nullptr);
  }();
  return list;
}

// The edge server's host without a port ("edge.example:8443" is looked up as
// "edge.example"); an address, bracketed or not, stays as it is.
std::string edgeHostOf(const std::string& serverHost) {
  // Tested before the port split, so that the colons of a bare IPv6 address such as 2001:db8::1
  // are not taken for a port separator.
  if (parseAddress(serverHost)) return serverHost;
  if (auto split = platform::splitHostPort(serverHost)) return split->first;
  // Without its brackets the text parses as an address, and checkDNSForLE then skips the lookup.
  if (serverHost.size() > 2 && serverHost.front() == '[' && serverHost.back() == ']') {
    return serverHost.substr(1, serverHost.size() - 2);
  }
  return serverHost;
}

bool usesLetsEncrypt(const Configuration& config) {
  return std::ranges::any_of(config.Https, [](const HttpRule& r) { return r && r->UseLetsEnc; });
}

}  // namespace

std::vector<std::string> dnsHttpRecord::Headers() const { return {"Domain", "Current Addresses", "Expected"}; }
std::vector<std::string> dnsHttpRecord::RowData() const { return {http->Domain, join(hosts), join(serverHosts)}; }

std::pair<std::string, std::string> getRootDomainName(std::string_view domain) {
  std::string text(domain);
  // With a scheme in front, a bare domain parses as a URL: "app.example.co.uk" ends up as
  // {"example.co.uk", "co.uk"}.
  if (!text.starts_with("http://") && !text.starts_with("https://")) text = "http://" + text;
  auto url = platform::http::parseUrl(text);
  if (!url) return {};
  std::string host = url->hostname();
  // The list's rules are lower case.
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const psl_ctx_t* list = publicSuffixList();
  if (host.empty() || !list) return {};
  const char* registrable = psl_registrable_domain(list, host.c_str());
  const char* suffix = psl_unregistrable_domain(list, host.c_str());
  // A public suffix such as "co.uk" has no registrable domain, so libpsl returns null. Both
  // pointers point into host, so they are copied into the returned strings while it is alive.
  if (!registrable || !suffix || !*registrable || !*suffix) return {};
  return {registrable, suffix};
}

bool hostExistsInSet(const std::vector<std::string>& hosts,
                     const std::vector<std::optional<ip::address>>& addresses) {
  for (const auto& text : hosts) {
    auto a = parseAddress(text);
    if (!a) continue;
    for (const auto& b : addresses) {
      // An empty entry stands for an edge host text that did not parse. One shared address is
      // enough for a match.
      if (b && unmapped(*a) == unmapped(*b)) return true;
    }
  }
  return false;
}

doh::Client nsDialer(std::string_view server) {
  return doh::Client(platform::joinHostPort(server, std::to_string(NameServerPort)));
}

void PublicDNSFromEnvironment() {
  // An unset or empty variable keeps the current resolver.
  if (const char* v = std::getenv(kPublicDNSEnv); v && *v) PublicDNSResolver = v;
}

platform::Status checkDNSForLE() { return checkDNSForLE(DefaultConfig()); }

platform::Status checkDNSForLE(const Configuration& config) {
  // Comes before the ACME test, so an empty host is an error even when no rule uses ACME.
  if (config.ServerHost.empty()) return platform::fail("invalid (zero-length) server host");
  // Without an ACME rule there is nothing to check: no lookup is made.
  if (!usesLetsEncrypt(config)) return platform::ok();

  doh::Client resolver(PublicDNSResolver);
  const std::string edgeHost = edgeHostOf(config.ServerHost);
  std::vector<std::string> serverHosts;
  if (parseAddress(edgeHost)) {
    serverHosts.push_back(edgeHost);
  } else {
    QRY_TRY(serverHosts, resolver.LookupHost(edgeHost));
  }
  std::vector<std::optional<ip::address>> serverAddrs;
  for (const auto& h : serverHosts) serverAddrs.push_back(parseAddress(h));

  TableRecords rows;
  for (const auto& rule : config.Https) {
    if (!rule || !rule->UseLetsEnc) continue;
    auto [root, suffix] = getRootDomainName(rule->Domain);
    if (root.empty()) continue;
    QRY_TRY(auto servers, resolver.LookupNS(root));
    if (servers.empty()) continue;
    // The domain's own name server answers here, so a stale entry in the public resolver's cache
    // cannot decide the result.
    QRY_TRY(auto hosts, nsDialer(servers.front()).LookupHost(rule->Domain));
    if (!hostExistsInSet(hosts, serverAddrs)) rows.emplace<dnsHttpRecord>(rule, hosts, serverHosts);
  }
  if (!rows.empty()) {
    platform::print("Warning: HTTP/S rules for these domains (using Let's Encrypt) are not correctly setup:\n" +
                    rows.String() + "\n\n");
  }
  return platform::ok();
}

}  // namespace qrytide::commands
