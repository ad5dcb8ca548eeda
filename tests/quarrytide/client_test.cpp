/*
 * Drives the service client's free functions against a fake HTTP service and checks both what goes
 * out and what comes back. Init sets up a session, Auth puts a cookie into it, and later calls
 * send that cookie; the session belongs to the process, so each test calls Init before its first
 * request. Most tests go through a fixture that starts a new fake and runs once per transport.
 * Replies are either built by the fake from records set beforehand or scripted as raw text for one
 * path. The last tests cover connection failure, name lookup and Init running beside other calls.
 */
#include "quarrytide/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fakes/doh/fake_doh.h"
#include "fakes/service/fake_service.h"

namespace qrytide::quarrytide {
namespace {

using fakes::FakeService;

// Every case runs against the fake over plain HTTP and over HTTPS.
class ServiceClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // The fake is a member, so it is already listening when this runs and its scheme, port and CA
  // file can be read. No login happens here; tests that need a session cookie call login() or Auth
  // themselves.
  void SetUp() override {
    SetServiceCAFile(svc.caFile());
    svc.setAccountKey("k1");
    ASSERT_TRUE(Init(svc.scheme(), "127.0.0.1", svc.port(), false));
  }

  void login() {
    auto r = Auth("k1");
    ASSERT_TRUE(r) << r.error().message();
  }

  // Gives an empty record when nothing has arrived, so that a test compares against blank fields
  // instead of calling back() on an empty list.
  FakeService::Recorded last() {
    auto all = svc.requests();
    return all.empty() ? FakeService::Recorded{} : all.back();
  }

  // The CA file is set through a free function and would outlive the fixture, so it is cleared for
  // the tests that follow.
  void TearDown() override { SetServiceCAFile(""); }

  // The test parameter chooses the transport: true starts the fake with TLS, false with plain
  // HTTP.
  FakeService svc{FakeService::Options{.tls = GetParam()}};
};

// The lambda gives each run a readable suffix, HTTP or HTTPS, in place of an index.
INSTANTIATE_TEST_SUITE_P(Transports, ServiceClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

// No server stands behind svc.test, so these checks also show that Init succeeds without reaching
// the host.
TEST(ServiceInit, FailureKeepsThePreviousSession) {
  ASSERT_TRUE(Init("", "svc.test", 8080, false));
  EXPECT_EQ(BaseURL(), "http://svc.test:8080");
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* error;
  };
  // The rows fail for a missing host, a missing port and a port from which no scheme can be
  // derived. The first row lacks both host and port and reports the host. After each failure the
  // base URL must still be the one from the first Init.
  for (auto c : {Case{"", "", 0, "host is not set"}, Case{"https", "svc.test", 0, "port is not set"},
                 Case{"", "svc.test", 8443, "cannot subsitute scheme with non-standard port"}}) {
    auto st = Init(c.scheme, c.host, c.port, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(BaseURL(), "http://svc.test:8080");
  }
  // A valid Init after the failures does replace the session.
  ASSERT_TRUE(Init("https", "svc.test", 8443, true));
  EXPECT_EQ(BaseURL(), "https://svc.test:8443");
}

TEST_P(ServiceClientTest, EveryCallSendsItsMethodPathAndJSONBody) {
  // Logging in first gives the client a cookie, so the table can check that each call sends it.
  login();
  svc.clearRequests();
  // The callable makes one call and returns true when it ended as the fake should make it end,
  // which for some rows is a failure. The other fields are the request expected on the wire.
  struct Case {
    std::function<bool()> call;
    const char* method;
    const char* target;
    const char* body;
  };
  UID id = UIDFromString("00112233445566778899aabbccddeeff");
  // Negated rows expect a refusal: "nope" is no known sign-in and x.test was not registered with
  // the fake. Their request is recorded all the same, which is what the table is after. Calls
  // without a request body still send the JSON text null and a newline.
  const Case cases[] = {
      {[] { return Auth("k1").has_value(); }, "POST", "/api/v1.0/auth", "{\"key\":\"k1\"}\n"},
      {[] { return AuthCheck().value_or(false); }, "GET", "/api/v1.0/auth/check", "null\n"},
      {[] { return Ping().value_or(false); }, "GET", "/api/v1.0/ping", "null\n"},
      {[] { return InitClient().has_value(); }, "GET", "/api/v1.0/client/init", "null\n"},
      {[] { return !!InitWithLogin({.Email = "user@fake.test", .Password = "fake-password"}).error; }, "POST",
       "/api/v1.0/client/init/login", "{\"email\":\"user@fake.test\",\"password\":\"fake-password\"}\n"},
      {[] { return !!InitWithToken({.Token = "fake-token"}).error; }, "POST", "/api/v1.0/client/init/token",
       "{\"token\":\"fake-token\"}\n"},
      {[] { return !CheckIdentAuth("nope").error; }, "GET", "/api/v1.0/client/identauth/nope", "null\n"},
      {[] { return ShutdownTunnel({.Remove = true}).has_value(); }, "POST", "/api/v1.0/tunnel/shutdown",
       "{\"remove\":true}\n"},
      {[] { return ListServer(false).has_value(); }, "GET", "/api/v1.0/server", "null\n"},
      {[] { return ListServer(true).has_value(); }, "GET", "/api/v1.0/server?debug=true", "null\n"},
      {[id] { return JoinServer({.ServerID = id, .Region = "eu"}).has_value(); }, "POST", "/api/v1.0/server/join",
       "{\"serverID\":\"00112233445566778899aabbccddeeff\",\"region\":\"eu\"}\n"},
      {[] { return ClientReleases().has_value(); }, "GET", "/api/v1.0/releases/clients", "null\n"},
      {[] { return ListSubdomains().has_value(); }, "GET", "/api/v1.0/domain/subdomain", "null\n"},
      {[] { return ReserveSubdomain({.Subdomain = "blue", .Domain = "fake.test"}).has_value(); }, "POST",
       "/api/v1.0/domain/subdomain/reserve",
       "{\"subdomain\":\"blue\",\"domain\":\"fake.test\",\"userID\":\"00000000000000000000000000000000\"}\n"},
      {[] { return EditSubdomain({.SubdomainID = "ab", .TunID = "cd", .Action = "save"}).has_value(); }, "POST",
       "/api/v1.0/domain/subdomain/edit", "{\"subdomainID\":\"ab\",\"tunID\":\"cd\",\"action\":\"save\"}\n"},
      {[] { return !VerifyCustomDomain({.Domain = "x.test"}); }, "POST", "/api/v1.0/domain/custom/verify",
       "{\"subdomain\":\"\",\"domain\":\"x.test\",\"userID\":\"00000000000000000000000000000000\"}\n"},
      {[] { return !DeleteCustomDomain({.Domain = "x.test"}); }, "POST", "/api/v1.0/domain/custom/delete",
       "{\"subdomain\":\"\",\"domain\":\"x.test\",\"userID\":\"00000000000000000000000000000000\"}\n"},
      {[] { return ListCustomDomains().has_value(); }, "GET", "/api/v1.0/domain/custom", "null\n"},
      {[] { return ListTunnels().has_value(); }, "GET", "/api/v1.0/tunnel/list", "null\n"},
  };
  for (const auto& c : cases) {
    svc.clearRequests();
    // Read before the call, because the Auth row may change the fake's session cookie while the
    // request still carries the earlier one.
    std::string cookie = svc.sessionCookie();
    EXPECT_TRUE(c.call()) << c.target;
    auto reqs = svc.requests();
    // Exactly one request per call: a retry or an extra probe would fail here. The assertion also
    // guards the reqs[0] reads below.
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body) << c.target;
    EXPECT_EQ(reqs[0].contentType, "application/json") << c.target;
    EXPECT_EQ(reqs[0].accept, "application/json") << c.target;
    EXPECT_EQ(reqs[0].cookie, cookie) << c.target;
  }
}

// Follows the cookie through its life: absent before login, sent after a good Auth, and gone after
// another Init.
TEST_P(ServiceClientTest, SessionCookieComesFromAuthAndGoesWithInit) {
  auto before = AuthCheck();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "not authenticated");
  // The refused call did reach the fake, and it carried no cookie.
  EXPECT_EQ(last().cookie, "");

  auto wrong = Auth("k2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid account key");

  auto r = Auth("k1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Status);
  EXPECT_EQ(r->Message, "authenticated");
  ASSERT_FALSE(svc.sessionCookie().empty());
  // value_or(false) turns an error into false, so a failed call cannot pass as a positive answer.
  EXPECT_EQ(AuthCheck().value_or(false), true);
  EXPECT_EQ(last().cookie, svc.sessionCookie());

  // A new Init starts with an empty jar.
  ASSERT_TRUE(Init(svc.scheme(), "127.0.0.1", svc.port(), false));
  // Nothing was reset on the fake between the two checks, so this refusal comes from the client no
  // longer sending its cookie.
  EXPECT_FALSE(AuthCheck());
  EXPECT_EQ(last().cookie, "");
}

// Records handed to the fake come back through the client's decoding. The steps on domains and
// subdomains depend on their order, since the delete and the reservations change what the fake
// lists afterwards.
TEST_P(ServiceClientTest, RepliesDecodeIntoTheirRecords) {
  login();
  Server s1;
  s1.Hostname = "edge1.fake.test";
  s1.Region = "eu";
  s1.MaxTunnels = 10;
  svc.setServers({s1});
  svc.setJoin("edge7.fake.test", "sk-7");
  Software rel;
  rel.Version = "v1.2.3";
  rel.OS = "linux";
  svc.setReleases({rel});
  Tunnel t;
  t.Hostname = "a.fake.test";
  svc.setTunnels({t});
  Domain d;
  d.Name = "x.test";
  d.Value = "token-x";
  svc.setDomains({d});

  auto servers = ListServer(false);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].Hostname, "edge1.fake.test");
  EXPECT_EQ((*servers)[0].MaxTunnels, 10);

  auto join = JoinServer({.Region = "eu"});
  ASSERT_TRUE(join);
  EXPECT_EQ(join->ServerHost, "edge7.fake.test");
  EXPECT_EQ(join->ServerKey, "sk-7");

  auto releases = ClientReleases();
  ASSERT_TRUE(releases);
  ASSERT_EQ(releases->size(), 1u);
  EXPECT_EQ((*releases)[0].Version, "v1.2.3");

  auto tunnels = ListTunnels();
  ASSERT_TRUE(tunnels);
  ASSERT_EQ(tunnels->size(), 1u);
  EXPECT_EQ((*tunnels)[0].Hostname, "a.fake.test");

  auto domains = ListCustomDomains();
  ASSERT_TRUE(domains);
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].Value, "token-x");
  // Must come before the delete below, while the fake still knows x.test.
  auto verified = VerifyCustomDomain({.Domain = "x.test"});
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->Domains.size(), 1u);
  EXPECT_TRUE(DeleteCustomDomain({.Domain = "x.test"}));
  // The fallback list holds one domain, so a failed call gives size 1 and cannot be mistaken for
  // the expected empty list.
  EXPECT_EQ(ListCustomDomains().value_or(std::vector<Domain>{Domain{}}).size(), 0u);

  EXPECT_TRUE(ReserveSubdomain({.Subdomain = "blue", .Domain = "fake.test"}));
  // The same name a second time is refused, and the list read afterwards must still hold a single
  // entry.
  auto taken = ReserveSubdomain({.Subdomain = "blue", .Domain = "fake.test"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "subdomain is taken");
  auto subs = ListSubdomains();
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].Value, "blue");
}

// The reply's "status" decides, never the HTTP status code; a false status
// carries the "error" text as it stands.
TEST_P(ServiceClientTest, StatusFieldDecidesAndErrorTextPassesVerbatim) {
  struct Case {
    int code;
    const char* body;
    const char* error;  // nullptr: success
  };
  // The percent signs in the first row would be altered if the error text were ever used as a
  // format string. A false status without an error text is still a failure, with an empty message.
  // An empty body gives "EOF", while one cut inside a value gives "unexpected EOF".
  const Case cases[] = {
      {404, "{\"status\":false,\"error\":\"100% gone %s %w\"}", "100% gone %s %w"},
      {400, "{\"status\":false}", ""},
      {500, "{\"status\":true}", nullptr},
      {200, "{\"Status\":true,\"MESSAGE\":\"pong\"}", nullptr},
      {200, "<html><body>maintenance</body></html>", "invalid character '<' looking for beginning of value"},
      // One value is read, as a stream decoder reads it: what follows is ignored.
      {200, "{\"status\":true}\n<html>trailing</html>", nullptr},
      {200, "", "EOF"},
      {200, "{\"status\":tr", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Each script call replaces the reply for this one path, so the rows do not affect each other.
    svc.script("/api/v1.0/ping", c.code, c.body);
    auto r = Ping();
    if (c.error == nullptr) {
      // Both the result and the value inside it must be true; a result that merely holds false
      // would not count as success.
      EXPECT_TRUE(r && *r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// A reply well under the size cap whose many tiny items would build records
// many times its size is refused.
TEST_P(ServiceClientTest, ReplyOfManyTinyItemsIsRefused) {
  std::string items;
  // The first item takes 2 bytes and each further one 3, so the list is 2 + 399999 * 3 = 1199999
  // bytes of JSON. Each "{}" becomes a whole Server record, and that is where the size grows.
  for (int i = 0; i < 400000; ++i) items += i ? ",{}" : "{}";
  svc.script("/api/v1.0/server", 200, "{\"status\":true,\"servers\":[" + items + "]}");
  auto r = ListServer(false);
  ASSERT_FALSE(r) << r->size() << " servers";
  EXPECT_EQ(r.error().message(), fmt::format("json: decoding would build more than {} bytes", kMaxDecodeBytes));
  // Two empty items decode without complaint, so the refusal above is due to their number and not
  // to their being empty.
  svc.script("/api/v1.0/server", 200, "{\"status\":true,\"servers\":[{},{}]}");
  EXPECT_EQ(ListServer(false).value().size(), 2u);
}

TEST_P(ServiceClientTest, TunnelsAreReadUnderTheSingularKey) {
  // An unknown key is not an error, so this reply succeeds with an empty list.
  svc.script("/api/v1.0/tunnel/list", 200, "{\"status\":true,\"tunnels\":[{\"hostname\":\"a\"}]}");
  auto r = ListTunnels();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  svc.script("/api/v1.0/tunnel/list", 200, "{\"status\":true,\"tunnel\":[{\"hostname\":\"a\"}]}");
  r = ListTunnels();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Hostname, "a");
}

TEST_P(ServiceClientTest, BrowserSignInIsPendingThenSucceeds) {
  FakeService::SignIn signIn{.apiKey = "ak-1", .hostname = "t1.fake.test", .region = "us"};
  svc.setSignIn(signIn);
  // The next two polls answer that sign-in is pending, and the third one succeeds.
  svc.setPendingPolls(2);
  auto ident = InitClient();
  ASSERT_TRUE(ident) << ident.error().message();
  ASSERT_FALSE(ident->Value.empty());
  EXPECT_EQ(ident->URL, "https://fake.test/ident/" + ident->Value);

  for (int i = 0; i < 2; ++i) {
    auto pending = CheckIdentAuth(ident->Value);
    // The result has two parts: error is false-like on failure, and reply may be present even
    // then. A caller that polls needs the reply to tell a pending sign-in from a lost connection.
    ASSERT_FALSE(pending.error);
    EXPECT_EQ(pending.error.error().message(), "sign-in is pending");
    ASSERT_TRUE(pending.reply);
    EXPECT_NE(pending.reply->Message.find("pending"), std::string::npos);
  }
  // The same identifier is used for each poll; it is the one InitClient handed out.
  auto done = CheckIdentAuth(ident->Value);
  ASSERT_TRUE(done.error) << done.error.error().message();
  ASSERT_TRUE(done.reply);
  EXPECT_EQ(done.reply->Key, "ak-1");
  EXPECT_EQ(done.reply->Hostname, "t1.fake.test");
  EXPECT_EQ(done.reply->Region, "us");
}

// A refused login or token still gives the caller the decoded reply, so the message is available
// next to the error.
TEST_P(ServiceClientTest, LoginAndTokenGiveTheReplyWithTheError) {
  auto bad = InitWithLogin({.Email = "user@fake.test", .Password = "wrong"});
  ASSERT_FALSE(bad.error);
  EXPECT_EQ(bad.error.error().message(), "invalid e-mail or password");
  ASSERT_TRUE(bad.reply);
  EXPECT_EQ(bad.reply->Message, "login failed");

  auto good = InitWithLogin({.Email = "user@fake.test", .Password = "fake-password"});
  ASSERT_TRUE(good.error);
  EXPECT_EQ(good.reply->Key, "fake-api-key");

  auto badToken = InitWithToken({.Token = "nope"});
  ASSERT_FALSE(badToken.error);
  EXPECT_EQ(badToken.reply->Message, "token refused");

  // A failure before any reply gives no reply.
  svc.script("/api/v1.0/client/init/token", 200, "not json");
  // The scripted body is not JSON, so there is nothing to decode and the reply part stays empty.
  auto broken = InitWithToken({.Token = "fake-token"});
  EXPECT_FALSE(broken.error);
  EXPECT_FALSE(broken.reply);
}

TEST(ServiceClient, ConnectionFailureIsTheClientsError) {
  int port = 0;
  {
    // The fake lives only inside this block. Once it is destroyed its port has no listener, which
    // gives an address where connecting fails.
    FakeService gone;
    port = gone.port();
  }
  ASSERT_TRUE(Init("http", "127.0.0.1", port, false));
  auto r = Ping();
  ASSERT_FALSE(r);
  // Only the start of the message, method and quoted URL, is compared, because the text after it
  // comes from the failed connection and can differ between systems.
  EXPECT_NE(r.error().message().find("Get \"http://127.0.0.1:" + std::to_string(port) + "/api/v1.0/ping\""),
            std::string::npos)
      << r.error().message();
}

// With DNS-over-HTTPS the service's name is looked up there, not by the system.
TEST(ServiceClient, NamesResolvedThroughDNSOverHTTPS) {
  FakeService svc;
  // The resolver's table is keyed by name and record type; type 1 is an IPv4 address record. The
  // answer points the made-up name at the local fake.
  qrytide::testing::FakeDoh resolver(R"({
    "service.doh.test 1": {"Status": 0, "Answer": [
        {"name": "service.doh.test.", "type": 1, "TTL": 60, "data": "127.0.0.1"}]}
  })");
  auto previous = doh::Resolver();
  doh::SetResolver(resolver.settings());
  ASSERT_TRUE(Init("http", "service.doh.test", svc.port(), true));
  auto r = Ping();
  // Restored before the assertion, since a failing ASSERT leaves the function at once and would
  // leave the test resolver in place for later tests.
  doh::SetResolver(previous);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // A query seen here proves the name went through the resolver, and one Ping needs just one.
  EXPECT_EQ(resolver.queries().size(), 1u);
}

// Calls running on other threads keep the session they started with while
// Init replaces it.
TEST_P(ServiceClientTest, InitWhileCallsAreInFlight) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        // Ping succeeds here without a login, so losing the cookie to a new Init does not count as
        // a failure. A call broken by the swap would.
        if (!Ping().value_or(false)) ++failures;
      }
    });
  }
  // The last argument alternates, so sessions of both kinds replace each other while the callers
  // run.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Init(svc.scheme(), "127.0.0.1", svc.port(), i % 2 == 0));
  stop = true;
  // All callers are joined before the counter is read, so no late failure is missed.
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qrytide::quarrytide
