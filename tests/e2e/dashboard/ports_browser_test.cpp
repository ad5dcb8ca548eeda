// The TCP port and port-mapping pages in a real browser: the release and
// remove dialogs, and the firewall rows of the TCP edit page.
#include <gtest/gtest.h>

#include "support/dashboard_browser.h"
#include "support/dashboard_stack.h"
#include "vemo/password/password.h"

namespace qrytide::ports_browser_test {
namespace {

// The rule on kEditPort is changed through its form, the one on kReleasePort is released, and
// kListenPort belongs to the port mapping that is removed. As the numbers differ, a post for the
// wrong row would show.
constexpr int kEditPort = 20001;
constexpr int kReleasePort = 20002;
constexpr int kListenPort = 15432;

class DashboardPortsBrowser : public testing::DashboardStack {
 protected:
  DashboardPortsBrowser() {
    editConfig = [](Configuration& c) {
      c.Auth = AuthConfig{.Dashboard = vemo::password::Hash(testing::kBrowserPassword, 1000).value().text};
      c.Unmanaged = true;
      // The first rule starts with a destination, a port and one firewall row that the edit then
      // alters or extends. The second has nothing but its port, as it exists to be released.
      c.Ports = {std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{
                     .Port = kEditPort, .Destination = "db.lan", .DstPort = 22,
                     .Firewall = {{{1, "allow", "10.0.0.0/8"}}}}),
                 std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{.Port = kReleasePort})};
      c.PortMappings = {std::make_shared<const wirlet::PortMapRule>(wirlet::PortMapRule{
          .ListenPort = kListenPort, .DstPort = 5432, .Destination = "db.lan", .Transport = "tcp"})};
    };
  }
};

TEST_F(DashboardPortsBrowser, DialogsPostOnlyOnYesAndFirewallRowsArePosted) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The fake edge must also hold the port that will be released, not just the configuration. Its
  // list is changed on the loop thread, where the edge runs.
  onLoop([&] {
    edge->ports.push_back(kReleasePort);
    return true;
  });
  // Passed as strings, so the browser script works on the same ports as the rules configured
  // above.
  const nlohmann::json params = {{"editPort", std::to_string(kEditPort)},
                                 {"releasePort", std::to_string(kReleasePort)},
                                 {"listenPort", std::to_string(kListenPort)}};
  auto run = testing::runDashboardBrowser(base, testing::kBrowserPassword, {"tcpEdit", "portDialogs"}, params);
  ASSERT_TRUE(run.ran) << run.output;
  for (const auto& [name, seen] : run.cases) EXPECT_TRUE(seen["ok"].get<bool>()) << name << ": " << seen.dump();
  using J = nlohmann::json;

  auto& edit = run.cases["tcpEdit"];
  EXPECT_EQ(edit["stored"], J::array({"sequence_1=10.0.0.0/8"}));
  // The added row takes the next sequence number, 2, after the stored one.
  EXPECT_EQ(edit["added"], J::array({"sequence_1=10.0.0.0/8", "sequence_2=192.168.0.0/16"}));

  // Only "Yes" posted, and only the row's form.
  auto& dialogs = run.cases["portDialogs"];
  // The count covers both pages. It is 0 before "Yes" on /tcp, and 1 before "Yes" on /portmap
  // because the release has already been posted; a post on any other answer would raise one of
  // them.
  EXPECT_EQ(dialogs["seen"]["/tcp"]["beforeYes"], 0);
  EXPECT_EQ(dialogs["seen"]["/portmap"]["beforeYes"], 1);
  EXPECT_EQ(dialogs["posts"], J::parse(R"([
      {"path": "/tunnel/tcp/release", "body": "port=20002&action=release"},
      {"path": "/portmap/remove", "body": "listenPort=15432&action=remove"}])"));
  EXPECT_EQ(dialogs["seen"]["/tcp"]["question"],
            "This operation will release the TCP port and return it to the server. Since port allocations are "
            "random it cannot be recovered.");
  EXPECT_EQ(dialogs["seen"]["/portmap"]["question"],
            "This operation will remove the port mapping on the client. No further connections through this local "
            "port will reach the configured destination, do you want to continue?");

  // What the posts did.
  auto ports = onLoop([&] {
    // Copies the rules themselves rather than the shared pointers, so the checks below work on a
    // snapshot taken on the loop thread.
    std::vector<wirlet::PortServiceRule> out;
    for (const auto& r : config.Ports) out.push_back(*r);
    return out;
  });
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], (wirlet::PortServiceRule{.Port = kEditPort, .Destination = "127.0.0.1", .DstPort = 2222,
                                               .Firewall = {{{1, "allow", "10.0.0.0/8"}, {2, "drop", "192.168.0.0/16"}}}}));
  EXPECT_TRUE(onLoop([&] { return config.PortMappings.empty(); }));
}

}  // namespace
}  // namespace qrytide::ports_browser_test
