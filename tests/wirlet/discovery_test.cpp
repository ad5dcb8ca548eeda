/*
 * Checks how one service URI is turned into a list of server URIs by looking up its SRV records.
 * The second argument of the lookup picks the route: false asks the system resolver, served here
 * by a local dnsmasq, and true goes through DNS-over-HTTPS, served by a fake. Both routes must
 * give the same order and fall back to the given URI. The resolver settings are shared by the
 * process, so each place that changes them sets them back when it is done.
 */
#include "wirlet/discovery.h"

#include <gtest/gtest.h>

#include "doh/doh.h"
#include "fakes/doh/fake_doh.h"
#include "support/dnsmasq.h"

namespace qrytide::wirlet {
namespace {

using doh::Answer;

// Gives each lookup its own loop. The result is taken out before the loop stops.
std::vector<std::string> run(platform::Task<std::vector<std::string>> t) {
  platform::Loop loop;
  loop.start();
  auto r = loop.run(std::move(t));
  loop.stop();
  return r;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dnsmasq writes a record as name, target, port, priority, weight, while the DNS-over-HTTPS
    // text further down has priority, weight, port, target. So a.test here has port 443, priority
    // 10 and weight 5.
    dns_ = new qrytide::testing::Dnsmasq(
        "srv-host=_https._tcp.multi.test,a.test,443,10,5\n"
        "srv-host=_https._tcp.multi.test,b.test,8443,5,1\n"
        "srv-host=_https._tcp.weights.test,light.test,443,5,1\n"
        "srv-host=_https._tcp.weights.test,heavy.test,443,5,10\n"
        "srv-host=_https._tcp.one.test,other.test,443,1,1\n");
    doh::SetNameServers(dns_->server());
  }
  static void TearDownTestSuite() {
    // The setting is undone before the server it points to is destroyed, so no lookup is sent to a
    // server that is gone.
    doh::SetNameServers("");
    delete dns_;
  }
  // Static because the suite hooks are static: one server is started for all tests of the fixture.
  static qrytide::testing::Dnsmasq* dns_;
};
qrytide::testing::Dnsmasq* DiscoveryTest::dns_ = nullptr;

TEST_F(DiscoveryTest, ServerURIsFromTheSystemResolver) {
  struct Case {
    std::string uri;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // priority first, trailing dot gone, ports dropped, scheme forced to https
      {"http://multi.test", {"https://b.test", "https://a.test"}},
      {"https://multi.test:8080/api", {"https://b.test", "https://a.test"}},
      // equal priority: the heavier weight first
      {"https://weights.test", {"https://heavy.test", "https://light.test"}},
      // one record: the given URI stays, even with another target
      {"https://one.test:9443", {"https://one.test:9443"}},
      // no records
      {"https://none.test:9443", {"https://none.test:9443"}},
  };
  // For multi.test, b has priority 5 and a has 10, so b comes first, and its port 8443 does not
  // appear in the result. In the fallback cases the given URI comes back whole, with its port
  // 9443.
  for (const auto& c : cases) EXPECT_EQ(run(serverURIs(c.uri, false)), c.want) << c.uri;
}

TEST_F(DiscoveryTest, RawRecordsKeepTheResolversForm) {
  platform::Loop loop;
  loop.start();
  auto raw = loop.run(getServiceRecordsRaw("https://one.test", false));
  // The raw lookup has no fallback: a name without records is an error here, where serverURIs
  // would return the given URI.
  auto none = loop.run(getServiceRecordsRaw("https://none.test", false));
  loop.stop();
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_EQ(raw->Len(), 1u);
  EXPECT_EQ(raw->Records[0].Target, "other.test.");
  EXPECT_EQ(raw->Records[0].Port, 443);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lookup _https._tcp.none.test: no such host");
}

TEST(Discovery, AFailingResolverLeavesTheGivenURI) {
  // Points the resolver at a free local port, so the lookup fails. serverURIs returns no error for
  // this, just the URI it was given.
  doh::SetNameServers("127.0.0.1:" + std::to_string(qrytide::testing::freePort(true)));
  EXPECT_EQ(run(serverURIs("https://multi.test", false)), std::vector<std::string>{"https://multi.test"});
  doh::SetNameServers("");
}

// The same lookups through DNS-over-HTTPS, whose SRV answers arrive as text.
TEST(Discovery, ServerURIsThroughDnsOverHttps) {
  // Answers are keyed by name and record type, 33 being SRV. The third answer for multi.test has
  // priority 1 and would lead the list if it were accepted, so its absence from the result shows
  // that text with an extra part is dropped.
  qrytide::testing::FakeDoh fake(R"({
    "_https._tcp.multi.test 33": {"Status": 0, "Answer": [
        {"name": "_https._tcp.multi.test.", "type": 33, "TTL": 60, "data": "10 5 443 a.test."},
        {"name": "_https._tcp.multi.test.", "type": 33, "TTL": 60, "data": "5 1 8443 b.test"},
        {"name": "_https._tcp.multi.test.", "type": 33, "TTL": 60, "data": "1 1 443 skipped.test. extra"}]},
    "_https._tcp.one.test 33": {"Status": 0, "Answer": [
        {"name": "_https._tcp.one.test.", "type": 33, "TTL": 60, "data": "1 1 443 other.test."}]}
  })");
  doh::SetResolver(fake.settings());
  EXPECT_EQ(run(serverURIs("https://multi.test:8443", true)),
            (std::vector<std::string>{"https://b.test", "https://a.test"}));
  EXPECT_EQ(run(serverURIs("https://one.test", true)), std::vector<std::string>{"https://one.test"});
  EXPECT_EQ(run(serverURIs("https://none.test", true)), std::vector<std::string>{"https://none.test"});
  EXPECT_EQ(fake.queries().at(0), "name=_https._tcp.multi.test&type=33 accept=application/dns-json");
  fake.stop();  // resolver down
  EXPECT_EQ(run(serverURIs("https://multi.test", true)), std::vector<std::string>{"https://multi.test"});
  doh::SetResolver({});
}

TEST(Discovery, IsServiceHA) {
  // The two records differ in their target alone, which is enough to turn the result for the pair
  // to false.
  SRV a{"a", 443, 1, 1}, b{"b", 443, 1, 1};
  EXPECT_EQ(isServiceHA({{a}}).value(), true);
  EXPECT_EQ(isServiceHA({{a, a}}).value(), true);
  EXPECT_EQ(isServiceHA({{a, b}}).value(), false);
  // An empty list has no yes or no answer and gives an error instead.
  auto empty = isServiceHA({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid input)");
}

TEST(Discovery, SrvFromDohAnswers) {
  auto list = srvFromAnswers({
      {"x.", 33, 60, "10 5 443 edge.example."},
      {"x.", 1, 60, "192.0.2.1"},                 // other type: skipped
      {"x.", 33, 60, "10 5 443 edge.example. x"},  // five parts: skipped
      {"x.", 33, 60, "10 5 443"},                  // three parts: skipped
      {"x.", 33, 60, "7 x 443 partial."},          // reading stops at "x"
      {"x.", 33, 60, "1 2 70000 big."},            // port out of range stops it
  });
  // Six answers go in and three come out. A wrong type or a wrong number of parts drops an answer,
  // while a part that cannot be read does not.
  ASSERT_EQ(list.Len(), 3u);
  EXPECT_EQ(list.Records[0].Target, "edge.example.");
  EXPECT_EQ(list.Records[0].Priority, 10);
  EXPECT_EQ(list.Records[0].Weight, 5);
  EXPECT_EQ(list.Records[0].Port, 443);
  // The priority was read before the "x", so it is kept, and the fields after that point stay at
  // their defaults.
  EXPECT_EQ(list.Records[1].Priority, 7);
  EXPECT_EQ(list.Records[1].Weight, 0);
  EXPECT_EQ(list.Records[1].Target, "");
  // The weight 2 comes before the port and is kept. 70000 exceeds 65535, so the port stays 0.
  EXPECT_EQ(list.Records[2].Weight, 2);
  EXPECT_EQ(list.Records[2].Port, 0);
}

}  // namespace
}  // namespace qrytide::wirlet
