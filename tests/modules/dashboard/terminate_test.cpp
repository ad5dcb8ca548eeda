// "/terminate" over HTTP: a managed tunnel removed at the service (also when
// its login fails), a self-hosted one whose key is deleted at the edge server
// (also when that server is gone), no file to back up, and a backup that
// cannot be made.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/dashboard_setup.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using testing::shownAs;

using testing::contains;

constexpr const char* kEmptyFile = "{\n\t\"version\": \"v1.2.0\"\n}\n";

class DashboardTerminate : public testing::DashboardSetup {
 protected:
  // A complete configuration with a password, saved to its file.
  void complete(bool unmanaged) {
    onLoop([&] {
      config.Key = testing::kSetupAccountKey;
      config.Hostname = "tunnel.fake.test";
      config.ServerHost = edgeHost();
      config.ServerKey = edge->script.key;
      config.Unmanaged = unmanaged;
      config.Https = {std::make_shared<const wirlet::HttpServiceRule>(wirlet::HttpServiceRule{.Domain = "a.example"})};
      return true;
    });
    std::filesystem::create_directories(dir.file("home/.qrytide"));
    ASSERT_TRUE(onLoop([&] { return config.Save().has_value(); }));
    wasSaved = savedFile();
  }

  // Terminates from a signed-in session.
  testing::DashReply terminate() {
    signIn();
    return send("/terminate");
  }

  // What is left after a terminate that went through.
  void expectEmpty(const testing::DashReply& r) {
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), "/");
    EXPECT_EQ(savedFile(), kEmptyFile);
    auto now = live();
    EXPECT_FALSE(now.IsValid());
    EXPECT_FALSE(now.Auth);
    EXPECT_TRUE(now.Https.empty());
    EXPECT_EQ(now.ConfigPath, configPath());
    // The wizard is open again, without a password.
    EXPECT_EQ(send("/").location(), "/config/");
    EXPECT_EQ(send("/config").status, 200);
  }

  std::string wasSaved;
};

TEST_F(DashboardTerminate, AManagedTunnelIsRemovedAtTheServiceEvenWhenItsLoginFails) {
  // A failing login first: no session of an earlier login is left to help.
  for (bool loginFails : {true, false}) {
    SCOPED_TRACE(loginFails ? "login fails" : "login passes");
    complete(false);
    svc.setAccountKey(loginFails ? "another-key" : testing::kSetupAccountKey);
    svc.clearRequests();
    const std::size_t logged = testing::readFile(dir.file("trace.log")).size();
    auto r = terminate();
    expectEmpty(r);
    EXPECT_EQ(testing::readFile(configPath() + ".backup"), wasSaved);
    std::vector<std::string> calls;
    for (const auto& req : svc.requests()) calls.push_back(req.method + " " + req.target);
    EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/v1.0/auth", "POST /api/v1.0/tunnel/shutdown"}));
    EXPECT_EQ(svc.requests().back().body, "{\"remove\":true}\n");
    std::string log = testing::readFile(dir.file("trace.log")).substr(logged);
    EXPECT_EQ(contains(log, "authentication failure"), loginFails) << log;
    EXPECT_EQ(contains(log, "failure shutting down tunnel"), loginFails) << log;
  }
}

TEST_F(DashboardTerminate, WithoutAFileThereIsNothingToBackUp) {
  complete(false);
  std::filesystem::remove(configPath());
  expectEmpty(terminate());
  EXPECT_FALSE(std::filesystem::exists(configPath() + ".backup"));
}

TEST_F(DashboardTerminate, AFailedBackupStopsItAndTheDashboardServesOn) {
  complete(false);
  // A folder with something in it where the backup would go.
  std::filesystem::create_directories(configPath() + ".backup/keep");
  svc.clearRequests();
  auto r = terminate();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(contains(r.body, shownAs("Error: could not backup existing configuration '" + configPath() + "' to '" +
                                       configPath() + ".backup'")))
      << r.body;
  EXPECT_EQ(savedFile(), wasSaved);
  EXPECT_TRUE(live().IsValid());
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(send("/js/client_api.js").status, 200);
}

// The edge-server connection tries a few times, a second apart.
class DashboardTerminateSelfHosted : public DashboardTerminate {
 protected:
  DashboardTerminateSelfHosted() { realClock = true; }
};

TEST_F(DashboardTerminateSelfHosted, TheKeyIsDeletedAtTheEdgeAndAGoneEdgeHoldsNothingUp) {
  complete(true);
  svc.clearRequests();
  expectEmpty(terminate());
  auto paths = onLoop([&] { return edge->paths(); });
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/v1.0/key/delete"), paths.end());
  EXPECT_TRUE(svc.requests().empty());

  complete(true);
  onLoop([&] {
    edge->close();
    return true;
  });
  expectEmpty(terminate());
  EXPECT_TRUE(contains(testing::readFile(dir.file("trace.log")), "failure authenticating with server"));
}

}  // namespace
}  // namespace qrytide::dashboard
