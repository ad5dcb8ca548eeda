// The Domains pages in a real browser, against the fake service: the
// subdomain buttons' script, the copy icon and the custom domain's delete
// confirmation.
#include <gtest/gtest.h>

#include "fakes/service/fake_service.h"
#include "quarrytide/client.h"
#include "support/dashboard_browser.h"
#include "support/dashboard_stack.h"
#include "vemo/password/password.h"

namespace qrytide {
namespace {

constexpr const char* kPassword = "open sesame";

// Repeats one digit 32 times, giving IDs that are easy to recognise in request bodies, such as 'c'
// for calm.
quarrytide::UID uid(char digit) { return quarrytide::UIDFromString(std::string(32, digit)); }

class DashboardDomainsBrowser : public testing::DashboardStack {
 protected:
  DashboardDomainsBrowser() {
    editConfig = [](Configuration& c) {
      c.Auth = AuthConfig{.Dashboard = vemo::password::Hash(kPassword, 1000).value().text};
    };
  }

  void SetUp() override {
    // The base class goes first because the fake service must be given the key held in the running
    // stack's configuration. The client is then pointed at the fake's port, before the browser
    // opens a page.
    DashboardStack::SetUp();
    svc.setAccountKey(config.Key);
    ASSERT_TRUE(quarrytide::Init(svc.scheme(), "127.0.0.1", svc.port(), false));
    quarrytide::Subdomain sub;
    sub.ID = uid('1');
    sub.Value = "mine";
    // The full name is Value, a dot and the tenant's domain: "mine" and "qrytide.test" give the
    // "mine.qrytide.test" that the copy icon must yield.
    sub.Tenant = std::make_shared<quarrytide::TenantDomain>(quarrytide::TenantDomain{.Domain = "qrytide.test"});
    svc.setSubdomains({sub});
    // With two tunnels, the ID that gets posted shows which option was selected; the browser picks
    // the second, calm.
    quarrytide::Tunnel swift, calm;
    swift.ID = uid('b');
    swift.Hostname = "swift-otter.quarrytide.net";
    calm.ID = uid('c');
    calm.Hostname = "calm-heron.quarrytide.net";
    svc.setTunnels({swift, calm});
    quarrytide::Domain domain;
    domain.ID = uid('a');
    // The "&" has to survive two contexts: it appears as it is in the question, and as %26 in the
    // query, where a bare one would end the parameter.
    domain.Name = "x&y.example";
    domain.Value = "token";
    svc.setDomains({domain});
  }

  fakes::FakeService svc;
};

TEST_F(DashboardDomainsBrowser, ButtonsCopyAndDeleteConfirmation) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto run = testing::runDashboardBrowser(base, kPassword, {"subdomainSave", "copy", "deleteConfirm"});
  ASSERT_TRUE(run.ran) << run.output;
  for (const auto& [name, seen] : run.cases) EXPECT_TRUE(seen["ok"].get<bool>()) << name << ": " << seen.dump();

  // The script's hidden input carries "action"; the select the tunnel.
  EXPECT_EQ(run.cases["subdomainSave"]["body"],
            "subdomain=" + std::string(32, '1') + "&tunnel=" + std::string(32, 'c') + "&action=save");
  bool saved = false;
  // The form post alone does not prove the save. One request to the service must carry both the
  // action and the chosen tunnel's ID, so matches spread over several requests do not count.
  for (const auto& rec : svc.requests()) {
    saved = saved || (rec.target == "/api/v1.0/domain/subdomain/edit" &&
                      rec.body.find("\"action\":\"save\"") != std::string::npos &&
                      rec.body.find(std::string(32, 'c')) != std::string::npos);
  }
  EXPECT_TRUE(saved);

  EXPECT_EQ(run.cases["copy"]["copied"], "mine.qrytide.test");
  EXPECT_EQ(run.cases["copy"]["path"], "/subdomains");

  auto& confirm = run.cases["deleteConfirm"];
  EXPECT_EQ(confirm["afterCancel"], 0);
  // The question is asked twice, once for the Cancel that deletes nothing and once for the
  // confirmation that follows.
  EXPECT_EQ(confirm["questions"], nlohmann::json::array({"Delete the custom domain x&y.example?",
                                                         "Delete the custom domain x&y.example?"}));
  EXPECT_EQ(confirm["deleted"], "?domain=x%26y.example");
}

}  // namespace
}  // namespace qrytide
