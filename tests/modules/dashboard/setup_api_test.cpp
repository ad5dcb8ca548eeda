// The set-up routes under "/api/client/v1.0/" against the fake service and
// the fake edge: each reply byte for byte (status 200, no JSON content type),
// what reached the peers, what was saved, and the gate in front of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/doh/fake_doh.h"
#include "platform/json.h"
#include "support/dashboard_setup.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using testing::basicReply;
using testing::contains;
using testing::DashReply;
using testing::FormPart;

// A complete configuration file to import.
constexpr const char* kImported =
    R"({"key":"imported-key","hostname":"imported.example","serverKey":"sk","serverHost":"edge.example:443"})";

class DashboardSetupAPI : public testing::DashboardSetup {
 protected:
  // The JSON content type is added only when no headers are given. A caller that passes some
  // replaces it altogether, which is how a test sends a request with no content type.
  DashReply call(const std::string& route, std::string body, std::string method = "POST",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (headers.empty()) headers.emplace_back("Content-Type", "application/json");
    return send(client, "/api/client/v1.0/" + route, std::move(method), std::move(body), std::move(headers));
  }
  // The content is the same complete configuration each time, so a refusal comes from the method
  // or the file name.
  DashReply importFile(std::string method, std::string filename = "config.json") {
    return send(client, "/api/client/v1.0/config/import", std::move(method),
                testing::multipartBody({{"import", kImported, std::move(filename)}}),
                {{"Content-Type", std::string("multipart/form-data; boundary=") + testing::kBoundary}});
  }

  // The service tunnel's flow-table handle: a reset replaces it.
  std::shared_ptr<resolver::Tunnel> tunResolver() {
    // The caller holds a shared pointer, which keeps the old object alive. A new one therefore
    // cannot get the same address, and comparing the two pointers is reliable.
    return onLoop([&] { return tun->GetTunResolver(); });
  }

  void expectReply(const DashReply& r, const std::string& body) {
    // Refusals carry 200 as well; success or failure is told by the status field in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    // The server names the type from the body; the handler sets none.
    EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  }

  // The token requests that reached the service.
  std::vector<std::string> tokenBodies() {
    std::vector<std::string> out;
    // Other requests to the service are skipped, and the bodies keep their order of arrival.
    for (const auto& rec : svc.requests()) {
      if (rec.target == "/api/v1.0/client/init/token") out.push_back(rec.body);
    }
    return out;
  }
};

// Whether the file exists, whether the configuration is complete and whether the tunnel was reset
// must agree in each row: all three on success, none on a refusal.
TEST_F(DashboardSetupAPI, TokenRouteRepliesAndWhatItKeeps) {
  struct Case {
    const char* name;
    std::string body;
    std::string region;  // what the service names
    std::string reply;
    bool saved;
  };
  // The rows get further one by one: the body does not parse, the token is missing, the endpoint
  // has an unusable scheme, the service names no region, and finally the whole path works.
  const Case cases[] = {
      {"not JSON", "token=auth-token", "eu", basicReply(false, "", "internal system error"), false},
      {"empty object", "{}", "eu", basicReply(false, "", "invalid token"), false},
      {"bad endpoint", R"({"token":"auth-token","serviceEndpoint":"ftp://svc.example"})", "eu",
       basicReply(false, "", "bad service endpoint"), false},
      {"no region", R"({"token":"auth-token"})", "", basicReply(false, "", "no region returned"), false},
      {"region", R"({"token":"auth-token"})", "eu", basicReply(true, "", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier step would hide a missing save or look like one that should not
    // have happened.
    std::filesystem::remove(configPath());
    onLoop([&] {
      // Emptied so that a valid configuration afterwards can only be the work of this call.
      config.Key.clear();
      config.Hostname.clear();
      config.ServerKey.clear();
      config.ServerHost.clear();
      return true;
    });
    svc.setSignIn({.region = c.region});
    // Taken just before the call, so a different handle afterwards means that the call itself
    // reset the tunnel.
    const auto before = tunResolver();
    expectReply(call("config/authtoken", c.body), c.reply);
    auto now = live();
    EXPECT_EQ(std::filesystem::exists(configPath()), c.saved);
    EXPECT_EQ(now.IsValid(), c.saved);
    EXPECT_EQ(tunResolver() != before, c.saved) << "reset";
    if (c.saved) {
      EXPECT_EQ(now.ServerHost, edgeHost());
      // This key comes from the fake edge, so finding it in the file shows that joining the edge
      // was completed before the save.
      EXPECT_TRUE(contains(savedFile(), std::string("\"serverKey\": \"") + edge->script.key));
    }
    // Without a region the service's key and host name wait in memory.
    if (c.region.empty()) {
      EXPECT_EQ(now.Key, testing::kSetupAccountKey);
      EXPECT_EQ(now.Hostname, "tunnel.fake.test");
    }
  }
}

TEST_F(DashboardSetupAPI, TokenRouteSendsTheRequestsNamesElseTheFormsName) {
  // Without a region both calls end after the token request, so the configuration is not completed
  // between them.
  svc.setSignIn({.region = ""});
  // A refused setup form leaves its typed name behind.
  (void)postSetup({{"token", "not-it"}, {"name", "typed-name"}, {"tunHostname", "typed.example"}, {"login", "token"}});
  // Drops what the form post itself sent, so that just the two route calls are left to compare.
  svc.clearRequests();
  (void)call("config/authtoken", R"({"token":"auth-token"})");
  (void)call("config/authtoken", R"({"token":"auth-token","tunName":"api-name","tunHostname":"api.example"})");
  // The first call names nothing and gets the typed name, but not the typed host name, which is
  // absent from its body. In the second the request's own names win.
  EXPECT_EQ(tokenBodies(), (std::vector<std::string>{
                               "{\"token\":\"auth-token\",\"name\":\"typed-name\"}\n",
                               "{\"token\":\"auth-token\",\"hostname\":\"api.example\",\"name\":\"api-name\"}\n",
                           }));
}

TEST_F(DashboardSetupAPI, TokenRouteUsesTheGivenEndpointWithoutStoringIt) {
  // Only the given endpoint reaches the service: the stored one is dead.
  unsetenv(kServiceEndpointEnv);
  // The endpoint is a setting outside the fixture's configuration, so it is kept here and put back
  // at the end for the tests that follow.
  const std::string stored = ServiceEndpoint();
  ASSERT_TRUE(SetServiceEndpoint("http://127.0.0.1:1"));
  expectReply(call("config/authtoken", R"({"token":"auth-token","serviceEndpoint":")" + svc.baseURL() + "\"}"),
              basicReply(true, "", ""));
  // The given endpoint stays out of the configuration and its file, though the setting in the
  // process does change, as the check below shows.
  EXPECT_EQ(live().ServiceEndpoint, "");
  EXPECT_FALSE(contains(savedFile(), "serviceEndpoint"));
  EXPECT_EQ(ServiceEndpoint(), svc.baseURL());
  ASSERT_TRUE(SetServiceEndpoint(stored));
}

// Both the configuration and the request ask for DNS over HTTPS, and the route still must not use
// it. The form at the end, with the same setting, does.
TEST_F(DashboardSetupAPI, SelfHostedRouteRegistersWithoutDnsOverHttpsAndSendsTheUserID) {
  // A resolver that answers nothing and lists what it is asked.
  testing::FakeDoh doh("{}");
  // The resolver is shared outside the fixture, so the old one has to be put back before the fake
  // goes away at the end of the test.
  const auto saved = doh::Resolver();
  doh::SetResolver(doh.settings());
  onLoop([&] {
    config.UseDOH = true;
    return true;
  });
  expectReply(call("config/server", R"({"hostname":")" + edgeHost() + R"(","token":"wrong"})"),
              basicReply(false, "", "invalid token"));
  // The self-hosted mark is set only once the edge has accepted the registration.
  EXPECT_FALSE(live().Unmanaged);
  const std::string body = R"({"hostname":")" + edgeHost() +
                           R"(","token":"register-token","tunName":"box","tunHostname":"box.example",)"
                           R"("userID":"user-7","doh":true})";
  expectReply(call("config/server", body), basicReply(true, "", ""));
  EXPECT_EQ(doh.queries(), std::vector<std::string>{});
  auto edgeRequests = onLoop([&] { return edge->requests; });
  ASSERT_FALSE(edgeRequests.empty());
  EXPECT_EQ(edgeRequests.back().path, "/api/v1.0/register");
  // The user ID goes out as "id" and the tunnel names as "hostname" and "name", while the
  // request's doh flag is not passed on.
  EXPECT_EQ(edgeRequests.back().body,
            R"({"token":"register-token","id":"user-7","hostname":"box.example","name":"box"})"
            "\n");
  auto now = live();
  EXPECT_TRUE(now.Unmanaged);
  EXPECT_EQ(now.ServerHost, edgeHost());
  EXPECT_TRUE(now.IsValid());
  EXPECT_TRUE(contains(savedFile(), "\"unmanaged\": true"));

  // The setup form's self-hosted choice follows the configuration's setting.
  onLoop([&] {
    // Makes the configuration incomplete again, so that its being valid below is the result of the
    // form. UseDOH keeps the true set at the start.
    config.ServerKey.clear();
    config.ServerHost.clear();
    config.Unmanaged = false;
    return true;
  });
  (void)postSetup({{"hostname", edgeHost()}, {"token", "register-token"}, {"login", "self-hosted"}});
  EXPECT_TRUE(live().IsValid());
  // The resolver answers nothing useful, yet registration succeeds; what matters here is that it
  // was asked.
  EXPECT_FALSE(doh.queries().empty());
  doh::SetResolver(saved);
}

// The refusals come first, against an incomplete configuration, so one check after them shows that
// none of them imported anything.
TEST_F(DashboardSetupAPI, ImportRouteChecksMethodAndTypeAndKeepsNoBackup) {
  expectReply(importFile("GET"), basicReply(false, "", "GET method is not supported"));
  expectReply(call("config/import", kImported), basicReply(false, "", "content-Type is not multipart/form-data"));
  // The unrelated header stops call() from adding its JSON type, so this request has no content
  // type at all and gets the same answer as a wrong one.
  expectReply(call("config/import", kImported, "POST", {{"X-None", "1"}}),
              basicReply(false, "", "content-Type is not multipart/form-data"));
  expectReply(importFile("POST", "config.txt"), basicReply(false, "", "configuration file must have .json extension"));
  EXPECT_FALSE(live().IsValid());

  // A lower-case post is a post; the old file is replaced, not backed up.
  testing::writeFile(configPath(), "{\"version\": \"old\"}\n");
  // Taken after the refusals, so the comparison below concerns the accepted import alone.
  const auto before = tunResolver();
  expectReply(importFile("post"), basicReply(true, "", ""));
  EXPECT_TRUE(live().IsValid());
  EXPECT_TRUE(contains(savedFile(), "\"key\": \"imported-key\""));
  EXPECT_FALSE(std::filesystem::exists(configPath() + ".backup"));
  EXPECT_NE(tunResolver(), before);

  // No folder is made for the file.
  std::filesystem::remove_all(dir.file("home/.qrytide"));
  // Only the start of the reply is compared, since the text goes on after the dash with the cause
  // of the failure.
  auto r = importFile("POST");
  EXPECT_TRUE(r.body.starts_with(R"({"status":false,"message":"","error":"Error: could not update configuration file - )"))
      << r.body;
  EXPECT_FALSE(std::filesystem::exists(dir.file("home/.qrytide")));
}

TEST_F(DashboardSetupAPI, LoginAndTerminate) {
  for (const char* method : {"POST", "GET", "DELETE"}) {
    expectReply(call("config/login", R"({"email":"a@b.c","password":"p"})", method),
                basicReply(false, "", "API endpoint is not implemented"));
  }
  // An incomplete configuration is terminated too and saved empty.
  expectReply(call("terminate", ""), basicReply(true, "tunnel terminated", ""));
  // An empty configuration still writes its version, so the file is not an empty object.
  EXPECT_EQ(savedFile(), "{\n\t\"version\": \"v1.2.0\"\n}\n");
}

// The login route serves as a probe: its handler gives one fixed reply, so that reply shows that a
// request got past the gate.
TEST_F(DashboardSetupAPI, TheGateAsksForTheAPIKeyAndRefusesOtherSites) {
  constexpr const char* kKey = "api-key-0123456789";
  onLoop([&] {
    // Only the API hash is set. That is enough to close these routes, without a dashboard
    // password.
    config.Auth = AuthConfig{.API = vemo::password::Hash(kKey, 1000).value().text};
    return true;
  });
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // In the last row the key is right and the request is still refused, with 403 and not 401: a
  // foreign Origin is turned away whatever key comes with it.
  const Case cases[] = {
      {"no key", {{"Content-Type", "application/json"}}, 401},
      {"wrong key", {{"X-API-Key", "not-the-key"}}, 401},
      {"key", {{"X-API-Key", kKey}}, 200},
      {"key from another site", {{"X-API-Key", kKey}, {"Origin", "https://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("config/login", "{}", "POST", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Compares two booleans, so it also fails if a refused request gets the handler's reply.
    EXPECT_EQ(r.body == basicReply(false, "", "API endpoint is not implemented"), c.status == 200);
  }
}

}  // namespace
}  // namespace qrytide::dashboard
