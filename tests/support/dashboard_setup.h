// The dashboard stack of dashboard_stack.h on an incomplete configuration
// (no account key, host name or server) in <dir>/home/.qrytide/config.json
// (the folder made, no file yet),
// with the fake service over HTTP behind the wizard: the service client
// points at it, and so does the environment's service endpoint. The fake
// edge's CA is the trusted one, so a self-hosted registration with
// "127.0.0.1:<edge port>" checks its certificate.
//
//   class MyTest : public testing::DashboardSetup {};
//   auto r = postSetup({{"login", "login"}, {"email", kEmail}, ...});
//   EXPECT_EQ(r.location(), "/config/region");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/service/fake_service.h"
#include "platform/roots.h"
#include "qrytide/endpoint.h"
#include "quarrytide/client.h"
#include "support/dashboard_stack.h"
#include "support/temp_dir.h"
#include "vemo/password/password.h"

namespace qrytide::testing {

inline constexpr const char* kSetupEmail = "user@example.test";
inline constexpr const char* kSetupPassword = "hunter2hunter2";
inline constexpr const char* kSetupToken = "auth-token";
inline constexpr const char* kSetupAccountKey = "fake-api-key";
inline constexpr const char* kSignInPassword = "dashboard-password";

class DashboardSetup : public DashboardStack {
 protected:
  DashboardSetup() {
    // Named before anything reads the trusted roots; the fake edge's CA is
    // copied there once it exists.
    setenv(platform::kCertFileEnv, dir.file("trusted.pem").c_str(), 1);
    editConfig = [this](Configuration& c) {
      c.Key.clear();
      c.Hostname.clear();
      c.ServerKey.clear();
      c.ServerHost.clear();
      c.ConfigPath = configPath();
      // The service's own files stay in the test's folder: the wizard's
      // folder is made by the wizard.
      c.DirPath = dir.str();
    };
  }

  void SetUp() override {
    DashboardStack::SetUp();
    std::filesystem::copy_file(edge->caFile(), dir.file("trusted.pem"));
    std::filesystem::create_directories(dir.file("home/.qrytide"));
    setenv(kServiceEndpointEnv, svc.baseURL().c_str(), 1);
    svc.setLogin(kSetupEmail, kSetupPassword);
    svc.setToken(kSetupToken);
    svc.setAccountKey(kSetupAccountKey);
    svc.setJoin(edgeHost(), edge->script.key);
    ASSERT_TRUE(quarrytide::Init("http", "127.0.0.1", svc.port(), false));
  }

  void TearDown() override {
    unsetenv(kServiceEndpointEnv);
    unsetenv(platform::kCertFileEnv);
    DashboardStack::TearDown();
  }

  std::string configPath() const { return dir.file("home/.qrytide/config.json"); }
  std::string edgeHost() const { return "127.0.0.1:" + std::to_string(edge->port()); }
  std::string savedFile() const { return readFile(configPath()); }

  DashReply postSetup(const std::vector<FormPart>& parts) { return postMultipart("/config/", parts); }

  // Sets a dashboard password and signs the test's client in with it.
  void signIn() {
    onLoop([&] {
      config.Auth = AuthConfig{.Dashboard = vemo::password::Hash(kSignInPassword, 1000).value().text};
      return true;
    });
    auto in = send("/login", "POST", std::string("password=") + kSignInPassword);
    EXPECT_EQ(in.location(), "/") << in.body;
  }

  // The configuration in memory, copied on the loop.
  Configuration live() {
    return onLoop([&] { return config; });
  }

  fakes::FakeService svc;
};

// The text as the templates escape it, to find a message on a page.
inline std::string shownAs(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qrytide::testing
