/*
 * Runs lookups against a fake TLS resolver that answers from a fixed table, checking both the
 * decoded answers and the requests the fake received. Lookup, ResolveForDial and Dial share one
 * set of resolver settings, which the fixture points at the fake and then restores. Lookup blocks
 * the calling thread, while the two dialing functions are coroutines that need a started loop. The
 * decoder is tested without a server.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "doh/doh.h"
#include "doh/response_json.h"
#include "fakes/doh/fake_doh.h"
#include "platform/tcp.h"

namespace qrytide::doh {
namespace {

// Each key is the queried name, a space and the record type. slow.test answers late enough to
// outlast a 500 ms timeout, and unknown.test has no entry.
constexpr const char* kRecords = R"({
  "edge.test 1": {"Status": 0, "Answer": [{"name": "edge.test.", "type": 1, "TTL": 60, "data": "192.0.2.7"}]},
  "www.edge.test 1": {"Status": 0, "Answer": [
      {"name": "www.edge.test.", "type": 5, "TTL": 60, "data": "edge.test."},
      {"name": "edge.test.", "type": 1, "TTL": 60, "data": "127.0.0.1"}]},
  "empty.test 1": {"Status": 0},
  "a&type=28 1": {"Status": 0, "Answer": [{"name": "x.", "type": 1, "data": "192.0.2.99"}]},
  "slow.test 1": {"Status": 0, "delay": 3}
})";

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<qrytide::testing::FakeDoh>(kRecords);
    SetResolver(fake_->settings());
  }
  // The settings outlive the fixture, so they are reset here, while the fake they point at still
  // exists.
  void TearDown() override { SetResolver({}); }
  std::unique_ptr<qrytide::testing::FakeDoh> fake_;
};

TEST_F(LookupTest, AnswersAndReusesTheIdleConnection) {
  auto r = Lookup("edge.test", kTypeA);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 0);
  ASSERT_EQ(r->A().size(), 1u);
  EXPECT_EQ(r->A()[0].Data, "192.0.2.7");
  EXPECT_EQ(r->A()[0].TTL, 60);
  EXPECT_EQ(r->Questions.at(0).Name, "edge.test.");
  EXPECT_EQ(r->Questions.at(0).Type, 0);  // standard answers carry "type", not "int"

  auto empty = Lookup("empty.test", kTypeA);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Answers.empty());

  // The first lookup must hand its connection back before the second starts, so two queries show
  // one connection, idle again at the end.
  EXPECT_EQ(fake_->connections(), 1);
  EXPECT_EQ(IdleConnections(), 1u);
  EXPECT_EQ(fake_->queries(),
            (std::vector<std::string>{"name=edge.test&type=1 accept=application/dns-json",
                                      "name=empty.test&type=1 accept=application/dns-json"}));
}

TEST_F(LookupTest, EscapesTheName) {
  // Without escaping, "&type=28" would become a parameter of the query.
  auto r = Lookup("a&type=28", kTypeA);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fake_->queries().at(0), "name=a%26type%3D28&type=1 accept=application/dns-json");
  ASSERT_EQ(r->A().size(), 1u);
}

// Eleven is one more than the idle limit. The slow answer keeps the lookups overlapping; with a
// quick one, a later lookup could reuse a returned connection and the fake would count fewer than
// 11.
TEST_F(LookupTest, ElevenAtOnceLeaveTenIdle) {
  std::vector<std::future<bool>> all;
  for (int i = 0; i < 11; ++i)
    all.push_back(std::async(std::launch::async, [] { return Lookup("slow.test", kTypeA).has_value(); }));
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_EQ(fake_->connections(), 11);
  EXPECT_EQ(IdleConnections(), kMaxIdleConnections);
}

TEST_F(LookupTest, ASilentResolverTimesOut) {
  auto s = fake_->settings();
  s.AnswerTimeout = std::chrono::milliseconds(500);
  SetResolver(s);
  auto r = Lookup("slow.test", kTypeA);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timeout()) << r.error().message();
  EXPECT_EQ(IdleConnections(), 0u);  // a failed lookup never returns its connection
}

TEST_F(LookupTest, AnUntrustedResolverFails) {
  auto s = fake_->settings();
  s.CAFile.clear();
  SetResolver(s);
  auto r = Lookup("edge.test", kTypeA);
  ASSERT_FALSE(r);
  EXPECT_EQ(IdleConnections(), 0u);
}

TEST_F(LookupTest, ResolveForDial) {
  platform::Loop loop;
  loop.start();
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"192.0.2.10:443", "192.0.2.10:443"},  // literal: no lookup
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"www.edge.test:8443", "127.0.0.1:8443"},  // CNAME then A: the A record's address
      {"empty.test:80", "empty.test:80"},        // no A record: left to the system
      {"unknown.test:80", "unknown.test:80"},
  };
  for (const auto& c : cases) {
    auto r = loop.run(ResolveForDial(c.address));
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(*r, c.want);
  }
  // The three names each cost one query, even those without an A record; the two literals cost
  // none.
  EXPECT_EQ(fake_->queries().size(), 3u);

  fake_->stop();  // resolver down: every name falls back to the system
  // edge.test has an A record in the table, so getting the name back unchanged shows that the
  // failed lookup was swallowed. A missing port, below, is still reported as an error.
  auto down = loop.run(ResolveForDial("edge.test:443"));
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, "edge.test:443");
  auto bad = loop.run(ResolveForDial("no-port"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address no-port: missing port in address");
  loop.stop();
}

TEST_F(LookupTest, DialConnectsToTheResolvedAddress) {
  platform::Loop loop;
  loop.start();
  // Port 0 lets the system choose a free port, which is read back and put into the dialed address.
  auto l = std::move(*platform::listenTcp(loop.executor(), "127.0.0.1:0"));
  auto port = std::to_string(l->port());
  auto conn = loop.run(Dial("tcp", "www.edge.test:" + port));  // CNAME, then A 127.0.0.1
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->remoteAddress(), "127.0.0.1:" + port);
  (*conn)->close();
  auto udp = loop.run(Dial("udp", "www.edge.test:" + port));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "dial udp: unknown network udp");
  l->close();
  loop.stop();
}

// Keys match whatever their case ("status", "NAME"), and a null leaves the field at its default:
// RC stays false.
TEST(DecodeResponse, KeysTypesAndNulls) {
  auto r = decodeResponse(
      R"({"status": 2, "TC": true, "rd": true, "Answer": [{"NAME": "x.", "type": 16, "data": "\"t\""}],
          "Question": null, "RC": null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 2);
  EXPECT_TRUE(r->RD);
  EXPECT_FALSE(r->RC);
  ASSERT_EQ(r->TXT().size(), 1u);
  EXPECT_EQ(r->TXT()[0].Name, "x.");
  EXPECT_EQ(r->TXT()[0].Data, "\"t\"");

  // In order: a string for a number, 2^32 for a 32-bit field, an object for an array, a fraction,
  // a number for a bool, a non-object, a truncated object and no input.
  for (const char* bad : {R"({"Status": "0"})", R"({"Status": 4294967296})", R"({"Answer": {}})",
                          R"({"Answer": [{"TTL": 1.5}]})", R"({"RD": 1})", "[1]", "{", ""})
    EXPECT_FALSE(decodeResponse(bad)) << bad;
}

}  // namespace
}  // namespace qrytide::doh
