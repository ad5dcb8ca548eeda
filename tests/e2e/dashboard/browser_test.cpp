// The dashboard in a real browser: headless Chromium on the management API's
// HTTPS server, with a tunnel on the fake edge behind the switch. One browser
// runs every case, each in a context of its own.
#include <gtest/gtest.h>

#include "support/dashboard_browser.h"
#include "support/dashboard_stack.h"
#include "vemo/password/password.h"

namespace qrytide {
namespace {

constexpr const char* kMarkupDomain = "<b>bold</b><script>window.pwned=true</script>.example";

HttpRule httpRule(std::string domain) {
  return std::make_shared<const wirlet::HttpServiceRule>(wirlet::HttpServiceRule{.Domain = std::move(domain)});
}

class DashboardBrowser : public testing::DashboardStack {
 protected:
  DashboardBrowser() {
    // The switch waits in real seconds for the tunnel.
    realClock = true;
    editConfig = [](Configuration& c) {
      c.Auth = AuthConfig{.Dashboard = vemo::password::Hash(testing::kBrowserPassword, 1000).value().text};
      c.Https = {httpRule("keep.example"), httpRule(kMarkupDomain)};
    };
  }
};

TEST_F(DashboardBrowser, SignInSwitchRemoveDialogAndMarkup) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto run = testing::runDashboardBrowser(base, testing::kBrowserPassword, {"password", "switch", "remove", "markup"});
  ASSERT_TRUE(run.ran) << run.output;
  for (const auto& [name, seen] : run.cases) EXPECT_TRUE(seen["ok"].get<bool>()) << name << ": " << seen.dump();

  EXPECT_EQ(run.cases["password"]["notice"], "Invalid password");

  // On at the fake edge, then off again.
  EXPECT_EQ(run.cases["switch"]["on"], true);
  EXPECT_EQ(run.cases["switch"]["off"], true);
  auto logins = onLoop([&] {
    std::size_t n = 0;
    for (const auto& p : edge->paths()) n += p == "/api/v1.0/auth";
    return n;
  });
  EXPECT_GE(logins, 1u);
  EXPECT_FALSE(onLoop([&] { return tun->IsStarted() || dash->Online(); }));

  // Only "Yes" posted, and only the row's form.
  const auto& posts = run.cases["remove"]["posts"];
  ASSERT_EQ(posts.size(), 1u) << posts.dump();
  EXPECT_EQ(posts[0]["path"], "/tunnel/http/delete");
  EXPECT_EQ(posts[0]["body"], "domain=keep.example&action=delete");
  EXPECT_EQ(run.cases["remove"]["question"],
            "This operation will remove the HTTP/S traffic rule from the client and prevent any future incoming "
            "traffic, do you want to continue?");

  // "Yes" removed the rule before the next case looked.
  EXPECT_EQ(onLoop([&] { return config.Https.size() == 1 && config.Https[0]->Domain == kMarkupDomain; }), true);

  auto& markup = run.cases["markup"];
  EXPECT_EQ(markup["cells"], nlohmann::json::array({kMarkupDomain}));
  EXPECT_EQ(markup["elements"], 0);
  EXPECT_EQ(markup["pwned"], false);
  EXPECT_TRUE(markup["dialogs"].empty());
}

}  // namespace
}  // namespace qrytide
