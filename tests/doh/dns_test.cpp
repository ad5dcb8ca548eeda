#include "doh/dns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/dns.h"
#include "support/dnsmasq.h"
#include "support/silent_listener.h"

namespace qrytide::doh {
namespace {

std::string manyAddresses() {
  // 40 addresses do not fit a 512-byte UDP answer.
  std::string records;
  for (int i = 1; i <= 40; ++i) records += "host-record=big.tunnel.test,10.2.0." + std::to_string(i) + "\n";
  return records;
}

TEST(DnsClient, AddressesAndNameServersFromTheChosenServer) {
  qrytide::testing::Dnsmasq dns(
      "host-record=edge.tunnel.test,10.1.1.1,fd00::1\n"
      "host-record=v4.tunnel.test,10.1.1.2\n"
      // NS localhost.
      "dns-rr=tunnel.test,2,096c6f63616c686f737400\n" +
      manyAddresses());
  Client c(dns.server());

  auto both = c.LookupHost("edge.tunnel.test");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (std::vector<std::string>{"10.1.1.1", "fd00::1"}));

  auto v4 = c.LookupHost("v4.tunnel.test");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<std::string>{"10.1.1.2"});

  // The truncated UDP answer is asked again over TCP.
  auto big = c.LookupHost("big.tunnel.test");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), 40u);

  auto ns = c.LookupNS("tunnel.test");
  ASSERT_TRUE(ns) << ns.error().message();
  EXPECT_EQ(*ns, std::vector<std::string>{"localhost."});

  // A server given by name, fully qualified, is found by the system's resolver.
  auto named = Client("localhost.:" + std::to_string(dns.port())).LookupHost("v4.tunnel.test");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, std::vector<std::string>{"10.1.1.2"});

  struct Failure {
    platform::Result<std::vector<std::string>> result;
    std::string message;
  };
  const Failure failures[] = {
      {c.LookupHost("nope.tunnel.test"), "lookup nope.tunnel.test on " + dns.server() + ": no such host"},
      {c.LookupNS("v4.tunnel.test"), "lookup v4.tunnel.test on " + dns.server() + ": no such host"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.result);
    EXPECT_EQ(f.result.error().message(), f.message);
    EXPECT_FALSE(f.result.error().timeout());
  }
}

TEST(DnsClient, SilentServerEndsInATimeout) {
  boost::asio::io_context ctx;
  qrytide::testing::SilentUdpPort silent(ctx);
  auto r = Client(silent.address).LookupHost("edge.tunnel.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timeout()) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("lookup edge.tunnel.test on " + silent.address + ": ", 0), 0u);
}

// An address literal is its own answer: neither resolver asks a name server
// (this one never answers), whatever the kind of address.
TEST(DnsClient, AddressLiteralsAreAnsweredWithoutAQuery) {
  boost::asio::io_context ctx;
  qrytide::testing::SilentUdpPort silent(ctx);
  Client c(silent.address);
  platform::dns::setNameServers(silent.address);
  for (const std::string literal : {"127.0.0.1", "::1", "2001:db8::7", "fe80::1%lo", "::ffff:10.0.0.1"}) {
    SCOPED_TRACE(literal);
    auto viaClient = c.LookupHost(literal);
    ASSERT_TRUE(viaClient) << viaClient.error().message();
    EXPECT_EQ(*viaClient, std::vector<std::string>{literal});
    auto viaSystem = platform::dns::lookupHost(literal, platform::steadyClock().after(std::chrono::seconds(2)));
    ASSERT_TRUE(viaSystem) << viaSystem.error().message();
    EXPECT_EQ(*viaSystem, std::vector<std::string>{literal});
  }
  // A name that only starts like an address is still asked for.
  auto name = platform::dns::lookupHost("127.0.0.1.example", platform::steadyClock().after(std::chrono::milliseconds(300)));
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().timeout()) << name.error().message();
  platform::dns::setNameServers("");
}

}  // namespace
}  // namespace qrytide::doh
