/*
 * Runs checkDNSForLE against two local dnsmasq servers and compares the table it prints and the
 * error it returns with exact texts. One server plays the public resolver, asked for the edge
 * server's addresses and for a domain's name server; the other plays that name server and supplies
 * the addresses to compare. The fixture points two global settings at them for a test and then
 * puts the old values back. The functions that split off a registrable domain and compare
 * addresses are tested on plain tables without a server.
 */
#include "commands/dnscheck.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/output.h"
#include "support/dnsmasq.h"

namespace qrytide::commands {
namespace {

namespace ip = boost::asio::ip;
using testing::Dnsmasq;

// NS record data naming "localhost.".
constexpr const char* kNsLocalhost = "096c6f63616c686f737400";

class DnsCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The public resolver knows the edge server and the name servers, and
    // has stale addresses for two domains.
    publicDns_ = new Dnsmasq(std::string("host-record=edge.tunnel.test,10.1.1.1,fd00::1\n") +
                             "dns-rr=site.test,2," + kNsLocalhost + "\n"
                             "host-record=www.site.test,10.9.9.9\n"
                             "host-record=wrong.site.test,10.1.1.1\n");
    // The domains' own name server, at "localhost.".
    nameServer_ = new Dnsmasq(
        "host-record=www.site.test,10.1.1.1\n"
        "host-record=multi.site.test,10.5.5.5\n"
        "host-record=multi.site.test,10.1.1.1\n"
        "host-record=wrong.site.test,10.7.7.7,fd00::7\n"
        "host-record=httpbin.site.test,10.8.8.8\n");
  }
  static void TearDownTestSuite() {
    delete publicDns_;
    delete nameServer_;
  }
  // An NS record carries a host name but no port, so the resolver's address alone cannot lead the
  // check to the local name server; its port has to be set as well.
  void SetUp() override {
    savedResolver_ = PublicDNSResolver;
    savedPort_ = NameServerPort;
    PublicDNSResolver = publicDns_->server();
    NameServerPort = nameServer_->port();
  }
  // Both settings are globals, so without this a later test in the same program would ask servers
  // that are gone.
  void TearDown() override {
    PublicDNSResolver = savedResolver_;
    NameServerPort = savedPort_;
  }

  static Dnsmasq* publicDns_;
  static Dnsmasq* nameServer_;
  std::string savedResolver_;
  int savedPort_ = 0;
};
Dnsmasq* DnsCheckTest::publicDns_ = nullptr;
Dnsmasq* DnsCheckTest::nameServer_ = nullptr;

HttpRule rule(std::string domain, bool acme = true) {
  wirlet::HttpServiceRule r;
  r.Domain = std::move(domain);
  r.UseLetsEnc = acme;
  return std::make_shared<const wirlet::HttpServiceRule>(std::move(r));
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at any position and the loop would not
// end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

const std::string kDnsWarning = "Warning: HTTP/S rules for these domains (using Let's Encrypt) are not correctly setup:\n";

TEST_F(DnsCheckTest, Configurations) {
  struct Case {
    const char* name;
    std::string serverHost;
    std::vector<HttpRule> rules;
    std::string printed;
    std::string error;  // "{pub}" and "{ns}" stand for the servers asked
  };
  const std::vector<Case> cases = {
      {"no HTTP rule", "edge.tunnel.test", {}, "", ""},
      {"no ACME rule", "edge.tunnel.test", {rule("wrong.site.test", false)}, "", ""},
      {"no ACME rule: the unknown edge server is not even looked up", "gone.tunnel.test",
       {rule("wrong.site.test", false), nullptr}, "", ""},
      {"an edge server given as an address is used as it is", "10.1.1.1", {rule("www.site.test")}, "", ""},
      {"an edge server with a port is looked up by its host", "edge.tunnel.test:8443", {rule("www.site.test")}, "",
       ""},
      {"a mismatch against an edge address", "[fd00::2]", {rule("wrong.site.test")},
       kDnsWarning +
           "+------------------------------------------------------+\n"
           "| Domain            | Current Addresses   | Expected   |\n"
           "+------------------------------------------------------+\n"
           "| wrong.site.test   | 10.7.7.7, fd00::7   | fd00::2    |\n"
           "+------------------------------------------------------+\n"
           "\n\n",
       ""},
      {"sub-domain asked of the registrable domain's name server", "edge.tunnel.test", {rule("www.site.test")}, "", ""},
      {"one of several addresses is the edge server's", "edge.tunnel.test", {rule("multi.site.test")}, "", ""},
      {"public suffixes are skipped", "edge.tunnel.test", {rule("co.uk"), rule("test")}, "", ""},
      {"a mismatch lists every address",
       "edge.tunnel.test",
       {rule("wrong.site.test")},
       kDnsWarning +
           "+---------------------------------------------------------------+\n"
           "| Domain            | Current Addresses   | Expected            |\n"
           "+---------------------------------------------------------------+\n"
           "| wrong.site.test   | 10.7.7.7, fd00::7   | 10.1.1.1, fd00::1   |\n"
           "+---------------------------------------------------------------+\n"
           "\n\n",
       ""},
      {"rows in configuration order, a name starting with http split as a host",
       "edge.tunnel.test",
       {rule("wrong.site.test"), rule("other.site.test", false), rule("httpbin.site.test")},
       kDnsWarning +
           "+-----------------------------------------------------------------+\n"
           "| Domain              | Current Addresses   | Expected            |\n"
           "+-----------------------------------------------------------------+\n"
           "| wrong.site.test     | 10.7.7.7, fd00::7   | 10.1.1.1, fd00::1   |\n"
           "+-----------------------------------------------------------------+\n"
           "| httpbin.site.test   | 10.8.8.8            | 10.1.1.1, fd00::1   |\n"
           "+-----------------------------------------------------------------+\n"
           "\n\n",
       ""},
      {"a failed name-server lookup drops the rows found before it",
       "edge.tunnel.test",
       {rule("wrong.site.test"), rule("www.other.test")},
       "",
       "lookup other.test on {pub}: no such host"},
      {"a domain its name server does not know",
       "edge.tunnel.test",
       {rule("missing.site.test")},
       "",
       "lookup missing.site.test on {ns}: no such host"},
      {"an unknown edge server", "gone.tunnel.test", {rule("www.site.test")}, "", "lookup gone.tunnel.test on {pub}: no such host"},
      {"no edge server", "", {rule("www.site.test")}, "", "invalid (zero-length) server host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration config;
    config.ServerHost = c.serverHost;
    config.Https = c.rules;
    platform::CapturedOutput out;
    auto st = checkDNSForLE(config);
    // Compared before the error is looked at, so a failing case must also print nothing, even when
    // a mismatch was found before the failure.
    EXPECT_EQ(out.text(), c.printed);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Ends the test on an unexpected success, because error() below needs a failed result.
      ASSERT_FALSE(st);
      std::string want = replaceAll(c.error, "{pub}", publicDns_->server());
      // The name server appears as its NS record spells it, with the final dot, followed by the
      // port: for port 5353 that is "localhost.:5353".
      want = replaceAll(want, "{ns}", "localhost.:" + std::to_string(nameServer_->port()));
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

TEST(DnsCheck, RootDomainNames) {
  struct Case {
    const char* domain;
    const char* root;
    const char* suffix;
  };
  const Case cases[] = {
      {"www.example.co.uk", "example.co.uk", "co.uk"},
      {"httpbin.example.org", "example.org", "org"},
      {"https://shop.example.com:8443/cart", "example.com", "com"},
      {"http://a.b.site.test", "site.test", "test"},       // an unlisted top-level domain
      {"foo.blogspot.com", "foo.blogspot.com", "blogspot.com"},  // the list's private section
      {"WWW.Example.COM", "example.com", "com"},
      {"co.uk", "", ""},
      {"test", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [root, suffix] = getRootDomainName(c.domain);
    EXPECT_EQ(root, c.root) << c.domain;
    EXPECT_EQ(suffix, c.suffix) << c.domain;
  }
}

// Addresses match by value, not by spelling: "fd00:0::1" equals "FD00::1", and an IPv4 address
// equals its IPv6-mapped form in both directions. A host that does not parse must not match an
// absent address, though both could end up as an empty optional.
TEST(DnsCheck, HostExistsInSetComparesAddressValues) {
  auto addr = [](const char* s) { return std::optional<ip::address>(ip::make_address(s)); };
  struct Case {
    std::vector<std::string> hosts;
    std::vector<std::optional<ip::address>> addresses;
    bool found;
  };
  const Case cases[] = {
      {{"10.0.0.2", "10.0.0.1"}, {addr("10.0.0.1")}, true},
      {{"::ffff:10.0.0.1"}, {addr("10.0.0.1")}, true},
      {{"10.0.0.1"}, {addr("::ffff:10.0.0.1")}, true},
      {{"fd00:0::1"}, {addr("10.0.0.9"), addr("FD00::1")}, true},
      {{"10.0.0.2", "fd00::2"}, {addr("10.0.0.1"), addr("fd00::1")}, false},
      {{"not-an-address"}, {std::nullopt}, false},
      {{}, {addr("10.0.0.1")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostExistsInSet(c.hosts, c.addresses), c.found) << ::testing::PrintToString(c.hosts);
  }
}

}  // namespace
}  // namespace qrytide::commands
