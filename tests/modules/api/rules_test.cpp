// The traffic-rule endpoints through the local HTTPS server, against a fake
// edge server whose relay requests are recorded, with sites behind the
// process's flow table visited through a channel pool over pipes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "certloom/config.h"
#include "fakes/edge.h"
#include "modules/acme/acme.h"
#include "modules/api/certs.h"
#include "modules/api/rules.h"
#include "modules/policy/policy.h"
#include "platform/base64.h"
#include "platform/http/server.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/site_visit.h"
#include "support/testcerts.h"
#include "support/tunnel_pair.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::service {
namespace {

using platform::Status;
using platform::Task;
namespace fs = std::filesystem;

// Paths under which the fake edge records relay requests; the tests compare them to tell what was
// sent and in which order.
const std::string kMake = "/api/v1.0/relay/make";
const std::string kDrop = "/api/v1.0/relay/drop";

// Builds the exact body a reply must have. Tests compare whole strings, so a change to the field
// order or to a message shows up as a failure.
std::string basic(bool status, const std::string& message, const std::string& error) {
  return platform::json::encode(wirlet::BasicResponse{.Status = status, .Message = message, .Error = error});
}

// The host goes into the flow exactly as given. Case matters: after a rule for "Example.COM" is
// created, only a flow for "example.com" gets an answer.
tunnel::Flow siteFlow(const std::string& host, int port) {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = host, .SrcPort = port};
}

// Keeps the permission and special bits and strips the file type. A path that can't be read gives
// 0, which differs from every mode expected here, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Stands in for the real port mapper: it opens nothing and succeeds each time, so the count shows
// how often a change to the mappings led to a refresh.
class CountingPortMapper final : public api::PortMapper {
 public:
  Task<Status> Refresh() override {
    ++refreshes;
    co_return platform::ok();
  }
  int refreshes = 0;
};

// An HTTP upstream on loopback that answers every request with its name.
struct Upstream {
  std::shared_ptr<http::Server> server;
  int port = 0;
};

// Fixture that adds a logged-in edge session, a counting port mapper and named upstreams to the
// management API. Requests go in through curl, and their effects are read from four places: the
// configuration in memory, the saved file, the edge's recorded requests and the flows reachable
// through the tunnel resolver.
class TrafficRules : public ManagementAPI {
 protected:
  // The process-wide settings are copied before SetUp alters them, so that TearDown can put them
  // back for the tests that follow.
  TrafficRules() : savedConfig_(DefaultConfig()), savedDefaults_(certloom::Defaults()) {}

  void SetUp() override {
    acme::ResetForTesting();
    // Points certificate orders at a loopback address, so a rule with useLetsEnc does not contact
    // a public certificate authority from a test.
    certloom::Defaults().acme.directories = {"https://127.0.0.1:1/dir"};
    // The base class gets the mapper before its own SetUp runs; the derived pointer to the same
    // object stays behind to read the count.
    portMapper = mapper;
    ManagementAPI::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so the failure has
    // to be checked here before its results are used.
    if (HasFatalFailure()) return;
    // The sites' key pairs are read from the process configuration's folder.
    DefaultConfig().DirPath = dir.str();
    // Gives the configuration a file inside the test's folder, which saved() reads back. The file
    // does not exist until a change is saved, and several tests rely on that to show that nothing
    // was stored.
    config.ConfigPath = dir.file("config.json");
    // The fixture comes in as a parameter rather than a capture: a coroutine copies its parameters
    // into its frame, while captures stay in the lambda object and die with it.
    auto started = loop.run([](TrafficRules* t) -> Task<Status> {
      auto ex = co_await platform::asio::this_coro::executor;
      QRY_CO_TRY(t->edge, fakes::FakeEdge::start(ex, {.tls = true}));
      QRY_CO_TRY(auto client, co_await wirlet::client::newTunnelWithURI(t->edge->uri(), true, false));
      auto login = co_await client->Auth("tunnel-key", "v1.2.0", "linux", "amd64", false, false);
      QRY_CO_CHECK(login.status);
      // Installed only after the login has succeeded. The endpoints reach the edge through this
      // default client, and without one they fail with "wirlet default client is invalid (nil)".
      wirlet::client::SetDefaultClient(client);
      co_return platform::ok();
    }(this));
    ASSERT_TRUE(started) << started.error().message();
  }

  // Session, edge, upstreams and flows go first, while the loop still runs; the base class
  // follows, and the process-wide settings are reset last. The check on edge is needed because
  // SetUp can stop before the edge has started.
  void TearDown() override {
    onLoop([&] {
      wirlet::client::SetDefaultClient(nullptr);
      if (edge) edge->close();
      for (auto& u : upstreams) u.server->close();
      resolver::FlowTable::process()->releaseFlows();
      return true;
    });
    ManagementAPI::TearDown();
    policy::DefaultPolicy() = {};
    DefaultConfig() = savedConfig_;
    certloom::Defaults() = savedDefaults_;
    acme::ResetForTesting();
  }

  // One request with curl, as a user would send it.
  std::string curl(const std::string& endpoint, const std::string& body, const std::string& method = "POST") {
    // With -k curl accepts the local server's certificate, and -i puts status line and headers
    // into the output for parseReply. The empty 'Expect:' stops curl from asking for 100-continue
    // first. Body and URL are quoted because the whole command passes through a shell.
    return fmt::format("curl -sk -i -X {} -H 'Content-Type: application/json' -H 'Expect:' --data-binary {} {}", method,
                       testing::shellQuote(body), testing::shellQuote(base + "/api/client/v1.0/traffic/" + endpoint));
  }
  // Blocks until curl has ended, so the test can inspect the results of the request right after
  // this returns.
  testing::RawReply post(const std::string& endpoint, const std::string& body, const std::string& method = "POST") {
    return testing::parseReply(testing::runShell(curl(endpoint, body, method)));
  }

  // The bodies of the edge's relay requests of that path, in order.
  std::vector<std::string> relayBodies(const std::string& path) {
    // The edge runs on the fixture's loop, so its request list is read there and copied; the
    // caller can then assert on the copy at leisure.
    return onLoop([&] {
      std::vector<std::string> out;
      for (const auto& r : edge->requests) {
        if (r.path == path) out.push_back(r.body);
      }
      return out;
    });
  }
  std::vector<std::string> relayPaths() {
    return onLoop([&] { return edge->relayPaths(); });
  }
  template <class F>
  void onEdge(F f) {
    // Changes the fake edge's scripted answers on the loop that serves them. The new values hold
    // for later requests until they are changed again.
    onLoop([&] {
      f(edge->script);
      return true;
    });
  }

  // A new upstream answering "upstream <name>".
  int upstream(const std::string& name) {
    return onLoop([&] {
      auto site = testing::startNamedSite(loop.executor(), name);
      // Keeping the server here holds it alive for the test and lets TearDown close it.
      if (site.server) upstreams.push_back({site.server, site.port});
      return site.port;
    });
  }

  // One request on a stream of the flow, as the edge server would open it.
  testing::RawReply visit(const tunnel::Flow& flow, std::optional<platform::TlsClientConfig> tls = {}) {
    // Goes through the same resolver as tunnel traffic, in plain HTTP unless a TLS configuration
    // is given. Where no flow takes the stream, the reply has status 0, which the tests use as the
    // sign that a site is not routed.
    return loop.run(testing::fetchThrough(tun->GetTunResolver(), flow, std::move(tls)));
  }

  // Returns copies of the rules, not the shared pointers, so that later requests can't change what
  // a test is comparing.
  std::vector<wirlet::HttpServiceRule> httpRules() {
    return onLoop([&] {
      std::vector<wirlet::HttpServiceRule> out;
      for (const auto& r : config.Https) out.push_back(*r);
      return out;
    });
  }
  // Counts the management flow too, so the table holds 1 before any rule is routed.
  std::size_t flows() {
    return onLoop([] { return resolver::FlowTable::process()->size(); });
  }
  std::string saved() { return testing::readFile(dir.file("config.json")); }

  std::shared_ptr<CountingPortMapper> mapper = std::make_shared<CountingPortMapper>();
  std::shared_ptr<fakes::FakeEdge> edge;
  std::vector<Upstream> upstreams;
  testing::TestCa ca;

 private:
  Configuration savedConfig_;
  certloom::ManagerDefaults savedDefaults_;
};

// Wrong methods, empty batches and undecodable bodies get the same answers from all three
// endpoints and leave no trace. Only a wrong method changes the HTTP status; a body that can't be
// decoded is still answered with 200 and a false status inside the JSON.
TEST_F(TrafficRules, RequestsThatChangeNothing) {
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  // The method "post" counts as POST, and a null entry in a list counts as no rule. An empty body
  // fails in the decoder, while "{}" decodes to an empty batch and succeeds.
  const Case cases[] = {
      {"GET", "", 405, basic(false, "", "invalid method")},
      {"PUT", "{}", 405, basic(false, "", "invalid method")},
      {"POST", "{}", 200, basic(true, "no rules specified in request", "")},
      {"post", R"({"https":[null],"ports":null,"portmaps":[],"hostname":"ignored"})", 200,
       basic(true, "no rules specified in request", "")},
      {"POST", "", 200, basic(false, "", "internal system error")},
      {"POST", R"({"https":"example.com"})", 200, basic(false, "", "internal system error")},
  };
  for (const std::string endpoint : {"create", "update", "delete"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endpoint + " " + c.method + " " + c.body);
      auto reply = post(endpoint, c.body, c.method);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.reply);
      EXPECT_EQ(reply.get("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(httpRules().empty());
  EXPECT_TRUE(relayPaths().empty());
  EXPECT_FALSE(fs::exists(dir.file("config.json")));
}

// One entry against the policy refuses the batch with 403, on create and update alike. Two of the
// cases put an acceptable rule ahead of the offending one, so applying rules one by one while
// checking would leave something behind and fail the assertions after the loop.
TEST_F(TrafficRules, ThePolicyRefusesTheWholeBatch) {
  policy::DefaultPolicy().Destinations.Block("blocked.example");
  // 443 is blocked for the https URL that names no port, and 8443 for the ports that are written
  // out.
  policy::DefaultPolicy().Ports.Block(443);
  policy::DefaultPolicy().Ports.Block(8443);
  const std::string allowed = R"({"domain":"ok.example","upstreamURL":"http://ok.example"})";
  struct Case {
    const char* name;
    std::string body;
  };
  // Hosts are matched without regard to case: "Blocked.example" and "BLOCKED.example" both hit the
  // entry "blocked.example". A URL whose port can't be parsed is refused as well, since there is
  // nothing to test against the policy.
  const Case cases[] = {
      {"a TCP destination", R"({"https":[)" + allowed + R"(],"ports":[{"port":7000,"destination":"Blocked.example","dstPort":22}]})"},
      {"a TCP destination port", R"({"ports":[{"port":7000,"destination":"db.example","dstPort":8443}]})"},
      {"an HTTP destination", R"({"https":[{"domain":"a.example","destination":"blocked.example","port":80}]})"},
      {"an HTTP rule's TLS port", R"({"https":[{"domain":"t.example","destination":"127.0.0.1","port":80,"tls":8443}]})"},
      {"an upstream URL's host", R"({"https":[)" + allowed + R"(,{"domain":"b.example","upstreamURL":"http://BLOCKED.example/app"}]})"},
      {"https without a port is 443", R"({"https":[{"domain":"c.example","upstreamURL":"https://ok.example"}]})"},
      {"an explicit port as written", R"({"https":[{"domain":"d.example","upstreamURL":"http://ok.example:8443"}]})"},
      {"an upstream URL that does not parse", R"({"https":[{"domain":"e.example","upstreamURL":"http://ok.example:x"}]})"},
  };
  for (const std::string endpoint : {"create", "update"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endpoint + ": " + c.name);
      auto reply = post(endpoint, c.body);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, basic(false, "", "changes violate policy"));
    }
  }
  EXPECT_TRUE(httpRules().empty());
  EXPECT_EQ(flows(), 1u);  // the management flow alone
  EXPECT_TRUE(relayPaths().empty());

  // http without a port is tested as 80, which passes.
  EXPECT_EQ(post("create", R"({"https":[)" + allowed + "]}").body, basic(true, "added traffic rule", ""));
}

// Rules that no edge server or folder name can take are refused whole, with
// nothing stored, routed or sent, on create and on update.
TEST_F(TrafficRules, RulesWithoutAHostNameOrWithPortsOutOfRangeAreRefused) {
  const std::string domain = basic(false, "domain must be a host name of at most 253 characters", "invalid traffic rule");
  const std::string port = basic(false, "ports must lie between 0 and 65535", "invalid traffic rule");
  const std::string ok = R"({"domain":"ok.example","webRoot":"/srv"})";
  const std::string label(63, 'a');
  // Three labels of 63 with their dots make 192 bytes, and 61 more make 253. Appending one "b"
  // gives 254 with a last label of 62, still within the label limit of 63, so only the total
  // length is at fault in that case.
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253 bytes
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    const char* name;
    std::string body;
    // A reference suffices, as it is bound to one of the two strings above, which outlive the
    // table.
    const std::string& reply;
  };
  const Case cases[] = {
      {"a domain of 254 bytes", R"({"https":[)" + ok + R"(,{"domain":")" + longest + R"(b"}]})", domain},
      {"a domain of 4 KB", R"({"https":[{"domain":")" + std::string(4096, 'a') + R"("}]})", domain},
      {"a NUL", R"({"https":[{"domain":"a\u0000b.example"}]})", domain},
      {"bytes that are not UTF-8", "{\"https\":[{\"domain\":\"\xff\xfe.example\"}]}", domain},
      {"a space", R"({"https":[{"domain":"a b.example"}]})", domain},
      {"no domain", R"({"https":[{"webRoot":"/srv"}]})", domain},
      {"an HTTP port of -1", R"({"https":[{"domain":"p.example","destination":"127.0.0.1","port":-1}]})", port},
      {"a TLS port past 65535", R"({"https":[{"domain":"p.example","destination":"127.0.0.1","tls":65536}]})", port},
      {"a TCP rule's port", R"({"ports":[{"port":-1,"destination":"127.0.0.1","dstPort":22}]})", port},
      {"a TCP rule's destination port", R"({"ports":[{"port":7000,"destination":"127.0.0.1","dstPort":70000}]})", port},
      {"a mapping's port", R"({"portmaps":[{"port":-5,"dstPort":80,"destination":"127.0.0.1"}]})", port},
  };
  for (const std::string endpoint : {"create", "update"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endpoint + ": " + c.name);
      auto reply = post(endpoint, c.body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_TRUE(httpRules().empty());
  EXPECT_EQ(flows(), 1u);  // the management flow alone
  EXPECT_TRUE(relayPaths().empty());
  EXPECT_FALSE(fs::exists(dir.file("config.json")));

  // The edges of the ranges, the longest name and a wildcard name pass.
  const std::string edges = R"({"https":[{"domain":"*.Edge.example","destination":"127.0.0.1","port":65535,"tls":0},)"
                            R"({"domain":")" + longest + R"(","webRoot":"/srv"}],)"
                            R"("ports":[{"port":0,"destination":"127.0.0.1","dstPort":65535}]})";
  // Sent after the refusals on purpose: it shows that the limits themselves are allowed (ports 0
  // and 65535, a name of 253 bytes) and that the earlier refusals left the endpoint working.
  EXPECT_EQ(post("create", edges).body, basic(true, "added traffic rule", ""));
  EXPECT_EQ(httpRules().size(), 2u);
}

// A body past 1 MiB is refused with 413 and never stored, whether its length
// is announced (then it is not even read: the client that asks to continue
// first is answered at once) or it comes in chunks.
TEST_F(TrafficRules, BodiesPastOneMebibyteAreRefusedWith413) {
  // The value alone is 1 MiB and the JSON around it takes the body past the limit. It is sent from
  // a file because so long a body may not fit on a command line.
  const std::string file = dir.file("big.json");
  testing::writeFile(file, R"({"https":[{"domain":"big.example","webRoot":"/srv","ca":")" + std::string(1 << 20, 'a') +
                               R"("}]})");
  const std::string url = testing::shellQuote(base + "/api/client/v1.0/traffic/create");
  // The first framing makes curl wait for the server's go-ahead, the second sends the announced
  // body at once, and the third gives no length, so the server can notice the excess only while
  // reading.
  for (const std::string framing : {" -H 'Expect: 100-continue'", " -H 'Expect:'", " -H 'Transfer-Encoding: chunked'"}) {
    SCOPED_TRACE(framing);
    auto reply = testing::parseReply(
        testing::runShell("curl -sk -i -X POST" + framing + " --data-binary @" + file + " " + url));
    EXPECT_EQ(reply.status, 413) << reply.raw.substr(0, 300);
    EXPECT_EQ(reply.body, basic(false, "", "request body too large"));
  }
  EXPECT_TRUE(httpRules().empty());
  EXPECT_TRUE(relayPaths().empty());
}

// The domain is sent as "Example.COM" and must appear in lower case in all three places: the flow
// table, the saved file and the relay request.
TEST_F(TrafficRules, CreateStoresAndRoutesInLowerCaseAndASecondCreateReplaces) {
  // Each upstream answers with its own name, so the body of a visit tells which of the two rules
  // is being routed.
  const int first = upstream("one"), second = upstream("two");
  const auto rule = [](int port) {
    return fmt::format(R"({{"https":[{{"domain":"Example.COM","destination":"127.0.0.1","port":{}}}]}})", port);
  };
  ASSERT_EQ(post("create", rule(first)).body, basic(true, "added traffic rule", ""));
  auto reply = visit(siteFlow("example.com", 80));
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body, "upstream one");
  EXPECT_NE(saved().find("\"domain\": \"example.com\""), std::string::npos) << saved();
  ASSERT_EQ(relayBodies(kMake).size(), 1u);
  EXPECT_NE(relayBodies(kMake)[0].find("\"domain\":\"example.com\""), std::string::npos);

  // The same domain with another port: the list must still hold one rule, and new visits must
  // reach the second upstream without a delete in between.
  ASSERT_EQ(post("create", rule(second)).body, basic(true, "added traffic rule", ""));
  auto rules = httpRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Domain, "example.com");
  EXPECT_EQ(rules[0].Port, second);
  EXPECT_EQ(visit(siteFlow("example.com", 80)).body, "upstream two");
  EXPECT_EQ(visit(siteFlow("Example.COM", 80)).status, 0);  // no flow under the name as sent
}

// A rule becomes Secure through a TLS port or through useLetsEnc, even where its only port is 80.
// With useLetsEnc, a certificate and key sent along are discarded.
TEST_F(TrafficRules, PreparationMarksSecureRulesAndDropsKeysBesideLetsEncrypt) {
  const std::string body =
      R"({"https":[{"domain":"tls.example","destination":"127.0.0.1","tls":8443},)"
      R"({"domain":"plain.example","destination":"127.0.0.1","port":80},)"
      R"({"domain":"acme.example","destination":"127.0.0.1","port":80,"useLetsEnc":true,"ca":"Q0E=","privateKey":"S0VZ"}]})";
  ASSERT_EQ(post("create", body).body, basic(true, "added traffic rule", ""));
  auto rules = httpRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].Secure);
  EXPECT_FALSE(rules[1].Secure);
  EXPECT_TRUE(rules[2].Secure);
  EXPECT_EQ(rules[2].CA, "");
  EXPECT_EQ(rules[2].PrivateKey, "");
  // The discarded key must not leak out by another way: it is looked for in the saved file and in
  // the relay request, and no certificate folder may exist for the domain.
  EXPECT_EQ(saved().find("S0VZ"), std::string::npos);
  ASSERT_EQ(relayBodies(kMake).size(), 1u);
  EXPECT_EQ(relayBodies(kMake)[0].find("S0VZ"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("certs/acme.example")));
}

// Follows an uploaded pair from the request to disk, into the stored rule and on to a TLS visit,
// then checks that refused uploads leave the stored pair as it was.
TEST_F(TrafficRules, ACustomCertificateIsStoredPrivatelyAndServesTLS) {
  const int port = upstream("secure");
  auto leaf = ca.issue({"secure.example"});
  auto wild = ca.issue({"*.wild.example"});
  const std::string chain = leaf->certificatePem() + ca.ca().certificatePem();
  // The certificate and key travel as Base64 of their PEM text, and the rule gives only "port", so
  // Secure must follow from the uploaded pair.
  const auto create = [&](const std::string& domain, const std::string& cert, const std::string& key) {
    return post("create", fmt::format(R"({{"https":[{{"domain":"{}","destination":"127.0.0.1","port":{},)"
                                      R"("ca":"{}","privateKey":"{}"}}]}})",
                                      domain, port, platform::base64Encode(cert), platform::base64Encode(key)));
  };
  ASSERT_EQ(create("Secure.Example", chain, leaf->privateKeyPem()).body, basic(true, "added traffic rule", ""));
  const std::string caFile = dir.file("certs/secure.example/ca.pem"), keyFile = dir.file("certs/secure.example/key.pem");
  EXPECT_EQ(testing::readFile(caFile), leaf->certificatePem());  // the leaf, not the chain
  EXPECT_EQ(testing::readFile(keyFile), leaf->privateKeyPem());
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(dir.file("certs/secure.example")), 0700u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  // The certificate takes the process's mask, for example 0644 under a mask of 022, while the
  // folder and the key have fixed modes that shut out group and others.
  EXPECT_EQ(modeOf(caFile), 0666u & ~mask);
  auto rules = httpRules();
  ASSERT_EQ(rules.size(), 1u);
  // The rule keeps paths relative to the configuration folder in place of the uploaded text, so
  // the key itself is not part of the saved configuration.
  EXPECT_EQ(rules[0].CA, "certs/secure.example/ca.pem");
  EXPECT_EQ(rules[0].PrivateKey, "certs/secure.example/key.pem");
  EXPECT_TRUE(rules[0].Secure);
  EXPECT_NE(saved().find("\"ca\": \"certs/secure.example/ca.pem\""), std::string::npos);

  // The client trusts only the test CA and asks for the rule's name, so a 200 shows that the
  // stored leaf is the one being served.
  auto reply = visit(siteFlow("secure.example", 443),
                     platform::TlsClientConfig{.serverName = "secure.example", .caFile = ca.caFile()});
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body, "upstream secure");

  // A whole-label wildcard covers the domain.
  EXPECT_EQ(create("a.wild.example", wild->certificatePem(), wild->privateKeyPem()).body,
            basic(true, "added traffic rule", ""));

  auto other = ca.issue({"other.example"});
  // Issued for the same name as the leaf but with its own key. Pairing this key with the leaf's
  // certificate passes the name check and fails only at the key comparison.
  auto stranger = ca.issue({"secure.example"});
  struct Case {
    std::string domain, cert, key, message;
  };
  // The cases cover a pair for another name, a key that doesn't match, a key and a certificate
  // without PEM data, and a name two labels below the wildcard: "*.wild.example" covers
  // "a.wild.example" but not "b.c.wild.example".
  const Case refused[] = {
      {"secure.example", other->certificatePem(), other->privateKeyPem(),
       "x509: certificate is valid for other.example, not secure.example"},
      {"secure.example", chain, stranger->privateKeyPem(), "tls: private key does not match public key"},
      {"secure.example", chain, "not a key", "tls: failed to find any PEM data in key input"},
      {"secure.example", "no certificate here", leaf->privateKeyPem(),
       "could not find matching certificate for domain secure.example"},
      {"b.c.wild.example", wild->certificatePem(), wild->privateKeyPem(),
       "x509: certificate is valid for *.wild.example, not b.c.wild.example"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.domain + ": " + c.message);
    EXPECT_EQ(create(c.domain, c.cert, c.key).body,
              basic(false, c.message, "failure importing custom certificate and key"));
  }
  // A domain that would lead the certificate folder elsewhere is not a host
  // name: refused before the pair is looked at. The store refuses such a
  // folder name of its own too.
  struct Path {
    std::string json, name;
  };
  // The first member is the text inside the JSON string, the second the name it decodes to. They
  // differ only for the backslash, which JSON needs doubled.
  for (const auto& [json, name] : {Path{"../x", "../x"}, Path{"a\\\\b", "a\\b"}, Path{"..", ".."}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create(json, chain, leaf->privateKeyPem()).body,
              basic(false, "domain must be a host name of at most 253 characters", "invalid traffic rule"));
    // Called directly because the endpoint refuses these names earlier, so its requests never get
    // as far as the store's own check.
    auto stored = api::importCustomCerts(dir.str(), name, platform::base64Encode(chain),
                                         platform::base64Encode(leaf->privateKeyPem()));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(),
              "could not make directory '" + dir.file("certs") + "/" + name + "' to store certificates\n");
  }
  // Text that is not Base64 at all.
  EXPECT_EQ(post("create", R"({"https":[{"domain":"secure.example","ca":"no*base64","privateKey":"S0VZ"}]})").body,
            basic(false, "illegal base64 data at input byte 2", "failure importing custom certificate and key"));
  // The stored pair survived every refused upload, and nothing was made elsewhere.
  EXPECT_EQ(testing::readFile(caFile), leaf->certificatePem());
  EXPECT_EQ(testing::readFile(keyFile), leaf->privateKeyPem());
  EXPECT_FALSE(fs::exists(dir.file("x")));
  EXPECT_FALSE(fs::exists(dir.file("certs/a\\b")));
  EXPECT_FALSE(fs::exists(dir.file("certs/b.c.wild.example")));
  // A leftover temporary file would mean that a refused upload had begun to write beside the
  // stored certificate.
  EXPECT_FALSE(fs::exists(caFile + ".tmp"));
}

// The local server and the tunnel-side server take turns with one lock: a
// change the edge sends waits while a local change holds its turn.
TEST_F(TrafficRules, ChangesThroughEitherServerTakeTurns) {
  const std::string body = R"({"https":[{"domain":"turn.example","webRoot":"/srv"}]})";
  // Written by hand because it goes straight onto a tunnel stream. Content-Length must match the
  // body, and "Connection: close" makes the server end the stream, which readToEnd depends on.
  const std::string request = fmt::format(
      "POST /api/client/v1.0/traffic/create HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  struct Seen {
    bool waited = false;
    std::string reply;
  };
  const Seen seen = loop.run([&]() -> Task<Seen> {
    auto ex = co_await platform::asio::this_coro::executor;
    Seen out;
    // Named options: g++ 12 destroys a temporary inside co_await twice.
    const testing::PoolPairOptions management{.clientResolver = tun->GetTunResolver()};
    auto pair = co_await testing::PoolPair::overPipes(ex, management);
    // Returning early leaves waited false and the reply empty, so a failed setup is reported by
    // the assertions after the run.
    if (!pair) co_return out;
    // A local change's turn, held.
    auto turn = api->LocalResolver()->RuleChanges().tryLock();
    // Opens the management flow from the edge's side. Both the lock and the stream are required;
    // without either, nothing is sent and the test fails on the defaults.
    if (auto s = (*pair)->openFromEdge(api::ManagementFlow().ID()); turn && s) {
      (void)co_await (*s)->write(request);
      // Gives the request time to arrive and reach the lock. An empty rule list after the pause
      // means that the change is waiting; the sleep suspends only this coroutine, so the server on
      // the same loop can go on working.
      co_await testing::sleepFor(std::chrono::milliseconds(500));
      out.waited = config.Https.empty();
      // The turn has to be given up before the reply is read: the handler answers only after its
      // change, so reading first would wait for a reply that can't come.
      turn->unlock();
      out.reply = co_await testing::readToEnd(*s);
    }
    co_await (*pair)->release();
    co_return out;
  }());
  EXPECT_TRUE(seen.waited) << "the tunnel side changed the rules during a local change";
  EXPECT_EQ(testing::parseReply(seen.reply).body, basic(true, "added traffic rule", "")) << seen.reply;
  EXPECT_EQ(httpRules().size(), 1u);
}

TEST_F(TrafficRules, UploadsForOneDomainAtOnceAllSucceedAndLeaveOneWholePair) {
  const int port = upstream("secure");
  // Two valid pairs for one name with different keys, so a certificate from one upload beside a
  // key from another can be detected.
  const auto pairs = std::array{ca.issue({"secure.example"}), ca.issue({"secure.example"})};
  // Uploads at once, the two pairs in turn.
  constexpr int kUploads = 24;
  std::string script;
  for (int i = 0; i < kUploads; ++i) {
    const auto& pair = pairs[i % 2];
    const std::string body =
        fmt::format(R"({{"https":[{{"domain":"secure.example","destination":"127.0.0.1","port":{},)"
                    R"("ca":"{}","privateKey":"{}"}}]}})",
                    port, platform::base64Encode(pair->certificatePem()), platform::base64Encode(pair->privateKeyPem()));
    // Each curl runs in the background with its own output file, and the final "wait" holds the
    // shell until all have finished, so every reply is complete when it is read.
    script += curl("create", body) + " > " + testing::shellQuote(dir.file("reply" + std::to_string(i))) + " & ";
  }
  testing::runShell(script + "wait");
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testing::parseReply(testing::readFile(dir.file("reply" + std::to_string(i)))).body,
              basic(true, "added traffic rule", ""));
  }
  const std::string cert = testing::readFile(dir.file("certs/secure.example/ca.pem"));
  const std::string key = testing::readFile(dir.file("certs/secure.example/key.pem"));
  // Which upload comes last is not determined, so either pair is accepted, but certificate and key
  // must both come from the same one.
  const bool whole = std::ranges::any_of(
      pairs, [&](const auto& p) { return cert == p->certificatePem() && key == p->privateKeyPem(); });
  EXPECT_TRUE(whole) << cert << key;
}

// Create and delete report the edge's refusal as their own failure. Update goes on after a refused
// drop, because the make that follows decides its result.
TEST_F(TrafficRules, AnEdgeRefusalFailsCreateAndDeleteButNotTheDropOfAnUpdate) {
  const std::string body = R"({"ports":[{"port":7000,"destination":"127.0.0.1","dstPort":22}]})";
  onEdge([](fakes::EdgeScript& s) { s.relayStatus = false; });
  EXPECT_EQ(post("create", body).body, basic(false, "relay refused", "failure creating the traffic relays"));
  EXPECT_FALSE(fs::exists(dir.file("config.json")));

  // The make is allowed again while the drop is now refused; dropStatus stays false for the delete
  // further down.
  onEdge([](fakes::EdgeScript& s) { s.relayStatus = true, s.dropStatus = false; });
  EXPECT_EQ(post("update", body).body, basic(true, "existing traffic rule updated", ""));
  // The first entry is the create that was refused; the drop and the make after it both belong to
  // the update.
  EXPECT_EQ(relayPaths(), (std::vector<std::string>{kMake, kDrop, kMake}));
  EXPECT_NE(saved().find("\"port\": 7000"), std::string::npos);

  const std::string before = saved();
  EXPECT_EQ(post("delete", body).body, basic(false, "relay refused", "failure dropping the traffic relays"));
  EXPECT_EQ(saved(), before);
  // The destination is what to watch: a delete that succeeds keeps the port rule but clears its
  // destination, so finding it intact shows that the refused delete stopped before touching the
  // configuration.
  EXPECT_EQ(onLoop([&] { return config.Ports.size() == 1 && config.Ports[0]->Destination == "127.0.0.1"; }), true);
}

// Deletes one rule of each kind, since each is treated differently: the site disappears with its
// flow, the port rule is emptied but stays, and every mapping on the given port is removed.
TEST_F(TrafficRules, DeleteEndsTheRoutingOfTheStoredDomainAtOnce) {
  const int port = upstream("site");
  const std::string create = fmt::format(
      R"({{"https":[{{"domain":"example.com","destination":"127.0.0.1","port":{}}}],)"
      R"("ports":[{{"port":7000,"destination":"127.0.0.1","dstPort":22}}],)"
      R"("portmaps":[{{"port":9000,"dstPort":80,"destination":"a"}},{{"port":9000,"dstPort":81,"destination":"b"}},)"
      R"({{"port":9001,"dstPort":82,"destination":"c"}}]}})",
      port);
  ASSERT_EQ(post("create", create).body, basic(true, "added traffic rule", ""));
  ASSERT_EQ(visit(siteFlow("example.com", 80)).body, "upstream site");
  ASSERT_EQ(mapper->refreshes, 1);

  // Only the identifying fields are sent, and the domain differs in case from the stored one, so
  // the match must work on the lower-case name.
  const std::string drop = R"({"https":[{"domain":"Example.com"}],"ports":[{"port":7000}],"portmaps":[{"port":9000}]})";
  ASSERT_EQ(post("delete", drop).body, basic(true, "traffic rule deleted", ""));
  EXPECT_EQ(visit(siteFlow("example.com", 80)).status, 0);
  EXPECT_TRUE(httpRules().empty());
  // Two mappings share port 9000 and both go, yet the whole batch causes a single refresh.
  EXPECT_EQ(mapper->refreshes, 2);
  auto [ports, mappings] = onLoop([&] {
    std::vector<wirlet::PortServiceRule> p;
    for (const auto& r : config.Ports) p.push_back(*r);
    std::vector<int> m;
    for (const auto& r : config.PortMappings) m.push_back(r->ListenPort);
    return std::pair{p, m};
  });
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], (wirlet::PortServiceRule{.Port = 7000}));  // the port stays, without its destination
  EXPECT_EQ(mappings, std::vector<int>{9001});
  // The edge was asked with the rules as sent.
  ASSERT_EQ(relayBodies(kDrop).size(), 1u);
  // Unlike the make, the drop carries the domain in the caller's spelling, while the local removal
  // works on the lower-case name.
  EXPECT_NE(relayBodies(kDrop)[0].find("\"domain\":\"Example.com\""), std::string::npos);
  EXPECT_EQ(saved().find("example.com"), std::string::npos);

  // A delete that removes no mapping refreshes nothing.
  ASSERT_EQ(post("delete", R"({"portmaps":[{"port":9002}]})").body, basic(true, "traffic rule deleted", ""));
  // No mapping uses port 9002, so the count stays at 2 although the delete itself is answered as a
  // success.
  EXPECT_EQ(mapper->refreshes, 2);
}

// Two creates on port 9000 leave two mappings side by side, which the update then has to choose
// between.
TEST_F(TrafficRules, UpdateReplacesAMappingOnTheSamePortCreateAppendsOne) {
  const auto mapping = [](const std::string& destination) {
    return fmt::format(R"({{"portmaps":[{{"port":9000,"dstPort":80,"destination":"{}"}}]}})", destination);
  };
  const auto destinations = [&] {
    return onLoop([&] {
      std::vector<std::string> out;
      for (const auto& m : config.PortMappings) out.push_back(m->Destination);
      return out;
    });
  };
  ASSERT_EQ(post("create", mapping("a")).body, basic(true, "added traffic rule", ""));
  ASSERT_EQ(post("create", mapping("b")).body, basic(true, "added traffic rule", ""));
  EXPECT_EQ(destinations(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(post("update", mapping("c")).body, basic(true, "existing traffic rule updated", ""));
  // The update replaces the first match in its place and leaves the second alone: "a" becomes "c"
  // and "b" stays.
  EXPECT_EQ(destinations(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(mapper->refreshes, 3);
  // A create sends one make, an update a drop and then a make, even when the batch holds nothing
  // but port mappings.
  EXPECT_EQ(relayPaths(), (std::vector<std::string>{kMake, kMake, kDrop, kMake}));
}

// The two endpoints differ in order: delete asks the edge before it touches anything local, while
// create changes the local rules first and then calls the edge. Without a session this shows as an
// untouched configuration after delete and an extra rule in memory after create.
TEST_F(TrafficRules, WithoutASessionDeleteChangesNothingAndCreateFailsAfterItsLocalChanges) {
  const int port = upstream("site");
  const std::string site =
      fmt::format(R"({{"https":[{{"domain":"example.com","destination":"127.0.0.1","port":{}}}]}})", port);
  ASSERT_EQ(post("create", site).body, basic(true, "added traffic rule", ""));
  const std::string before = saved();
  // Takes away only the default client; the edge, the upstream and the local flows keep running,
  // so the site can still be visited below.
  onLoop([] {
    wirlet::client::SetDefaultClient(nullptr);
    return true;
  });
  EXPECT_EQ(post("delete", site).body,
            basic(false, "wirlet default client is invalid (nil)", "failure dropping the traffic relays"));
  EXPECT_EQ(httpRules().size(), 1u);
  EXPECT_EQ(saved(), before);
  // The failed delete must leave the routing in place as well as the stored rule.
  EXPECT_EQ(visit(siteFlow("example.com", 80)).body, "upstream site");

  EXPECT_EQ(post("create", R"({"https":[{"domain":"new.example","destination":"127.0.0.1","port":1}]})").body,
            basic(false, "wirlet default client is invalid (nil)", "failure creating the traffic relays"));
  EXPECT_EQ(httpRules().size(), 2u);  // nothing is undone, and nothing saved
  // Saving comes after the relay call has succeeded, so the file still has one site while memory
  // holds two.
  EXPECT_EQ(saved(), before);
}

}  // namespace
}  // namespace qrytide::service
