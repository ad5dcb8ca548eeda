// The security and settings pages in a real browser: the generated token,
// the password confirmation's pattern with characters that mean something
// in a pattern, the monitors' checkboxes and the terminate dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/dashboard_browser.h"
#include "support/dashboard_stack.h"
#include "vemo/password/password.h"

namespace qrytide {
namespace {

class DashboardSettingsBrowser : public testing::DashboardStack {
 protected:
  DashboardSettingsBrowser() {
    editConfig = [](Configuration& c) {
      c.Auth = AuthConfig{.Dashboard = vemo::password::Hash(testing::kBrowserPassword, 1000).value().text};
      // A non-zero interval makes the first monitor checkbox start out checked, which gives the
      // test a box to clear as well as two to tick.
      c.UptimeInterval = 60;
    };
  }
};

TEST_F(DashboardSettingsBrowser, PageScripts) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The wrong confirmation differs just where the password has ".", which as an unescaped pattern
  // character would match the "X". An unescaped "(" would leave a group open and make the pattern
  // invalid, and browsers ignore an invalid pattern.
  const nlohmann::json params = {{"newPassword", "a.b(c-d"}, {"wrongConfirmation", "aXb(c-d"}};
  auto run = testing::runDashboardBrowser(base, testing::kBrowserPassword, {"securityScripts", "settingsPage"},
                                          params);
  ASSERT_TRUE(run.ran) << run.output;
  for (const auto& [name, seen] : run.cases) EXPECT_TRUE(seen["ok"].get<bool>()) << name << ": " << seen.dump();

  auto& security = run.cases["securityScripts"];
  const std::string token = security["token"].get<std::string>();
  // 64 lowercase hex digits, that is 32 bytes.
  EXPECT_EQ(token.size(), 64u) << token;
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
      << token;
  EXPECT_EQ(security["questions"], nlohmann::json::array({"Are you sure you want to clear the dashboard password? "
                                                          "This will disable authentication."}));
  // "." and "(" are escaped, "-" is not: the pattern compiles and matches
  // the password alone.
  EXPECT_EQ(security["refused"]["posts"], 0);
  EXPECT_EQ(security["refused"]["pattern"], "a\\.b\\(c-d");
  EXPECT_EQ(security["refused"]["mismatch"], true);
  const std::string body = security["body"].get<std::string>();
  // The posted token must be the one the page displayed, and both password fields carry the same
  // text, with "(" encoded as %28. Only the start is compared, so further fields may follow.
  EXPECT_TRUE(body.starts_with("password=a.b%28c-d&confirmPassword=a.b%28c-d&action=resetPassword&newAPIToken=" +
                               token))
      << body;

  auto& settings = run.cases["settingsPage"];
  EXPECT_EQ(settings["before"], nlohmann::json::array({true, false, false}));
  EXPECT_EQ(settings["after"], nlohmann::json::array({false, true, true}));
  EXPECT_TRUE(settings["question"].get<std::string>().starts_with(
      "This operation will terminate the tunnel and delete the configuration."));
  EXPECT_EQ(settings["path"], "/settings");
  // The cleared checkbox posts no field for its monitor, while the two ticked ones post
  // netmonInterval and logLevel.
  EXPECT_EQ(settings["body"], "name=&reconnectionInterval=15&reconnectionAttempts=-1&netmonInterval=15&logLevel=0");
  // Takes a copy of the configuration on the loop thread, to be checked from the test's thread.
  auto now = onLoop([&] { return config; });
  EXPECT_TRUE(now.IsValid()) << "the dialog's Cancel terminated nothing";
  EXPECT_EQ(now.NetMonInterval, 15);
  // The missing field is stored as 0, so the interval of 60 set by the fixture is switched off
  // instead of being kept.
  EXPECT_EQ(now.UptimeInterval, 0);
}

}  // namespace
}  // namespace qrytide
