// The HTTP rule editor in a real browser: the sections that follow the
// selects, the firewall rows' buttons and a stored title with markup.
#include <gtest/gtest.h>

#include "support/dashboard_browser.h"
#include "support/dashboard_stack.h"
#include "vemo/password/password.h"

namespace qrytide {
namespace {

constexpr const char* kMarkupTitle = "<b>bold</b><img src=x onerror=\"window.pwned=true\">";

class DashboardEditorBrowser : public testing::DashboardStack {
 protected:
  DashboardEditorBrowser() {
    editConfig = [](Configuration& c) {
      c.Auth = AuthConfig{.Dashboard = vemo::password::Hash(testing::kBrowserPassword, 1000).value().text};
      c.Https = {std::make_shared<const wirlet::HttpServiceRule>(wirlet::HttpServiceRule{
          .Domain = "edit.example",
          .UseLetsEnc = true,
          .Firewall = {{{1, "allow", "10.0.0.0/8"}, {2, "drop", "0.0.0.0/0"}}},
          .Password = vemo::password::Hash("site", 1000).value().text,
          .UpstreamURL = "http://127.0.0.1:9000",
          .AuthPageOpts = wirlet::AuthPageOptions{.Title = kMarkupTitle},
      })};
    };
  }
};

TEST_F(DashboardEditorBrowser, SectionsFollowTheSelectsAndFirewallRowsComeAndGo) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto run = testing::runDashboardBrowser(base, testing::kBrowserPassword, {"httpEdit"});
  ASSERT_TRUE(run.ran) << run.output;
  auto& seen = run.cases["httpEdit"];
  ASSERT_TRUE(seen["ok"].get<bool>()) << seen.dump();
  using J = nlohmann::json;
  EXPECT_EQ(seen["sections"]["stored"], J::array({"upstreamURL", "lets_encrypt", "password"}));
  EXPECT_EQ(seen["sections"]["chosen"], J::array({"manual", "custom_cert", "openid"}));
  EXPECT_EQ(seen["sections"]["none"], J::array());
  EXPECT_EQ(seen["title"], kMarkupTitle);
  EXPECT_EQ(seen["markup"], 0);
  EXPECT_EQ(seen["pwned"], false);
  const auto& fw = seen["firewall"];
  EXPECT_EQ(fw["stored"], J::array({"sequence_1=1", "sequence_2=2"}));
  EXPECT_EQ(fw["added"], J::array({"sequence_1=1", "sequence_2=2", "sequence_3=3"}));
  // Row 1 removed: two rows are left, so the new row is numbered 3 like the
  // last one; rows are never renumbered.
  EXPECT_EQ(fw["removedThenAdded"], J::array({"sequence_2=2", "sequence_3=3", "sequence_3=3"}));
  EXPECT_EQ(fw["empty"], J::array({"No firewall rules for this TCP application."}));
  EXPECT_EQ(fw["first"], J::array({"sequence_1=1"}));
}

}  // namespace
}  // namespace qrytide
