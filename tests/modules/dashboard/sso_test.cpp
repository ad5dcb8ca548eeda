// Single sign-on over HTTP on the dashboard's fake clock: the page, the
// status route's answers while the service says pending, on success, after
// the time is up, when the service is gone, and after a cancel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/dashboard_setup.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using testing::contains;

class DashboardSSO : public testing::DashboardSetup {
 protected:
  // Starts a sign-on; returns its one-time value as the page carries it.
  std::string begin() {
    auto page = send("/config/sso");
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string marker = "data-auth-token=\"";
    auto at = page.body.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    std::string value = page.body.substr(at, page.body.find('"', at) - at);
    EXPECT_TRUE(contains(page.body, "href=\"https://fake.test/ident/" + value + "\"")) << page.body;
    return value;
  }

  // One status check, as "status|message|redirect", or the plain answer.
  std::string check(std::string body = "{\"authToken\":\"x\"}") {
    auto r = send(client, "/config/sso/status", "POST", std::move(body), {{"Content-Type", "application/json"}});
    if (r.status != 200) return std::to_string(r.status) + " " + r.body;
    EXPECT_EQ(r.header.get("Content-Type"), "application/json");
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    if (!reply.is_object() || reply.size() != 3) return "not a status: " + r.body;
    return reply["status"].get<std::string>() + "|" + reply["message"].get<std::string>() + "|" +
           reply["redirect"].get<std::string>();
  }

  void advance(std::chrono::seconds d) {
    onLoop([&] {
      clock.advance(d);
      return true;
    });
  }
};

TEST_F(DashboardSSO, PendingTwiceThenSuccessLeadsToTheRegionPage) {
  svc.setPendingPolls(2);
  auto page = send("/config/sso");
  ASSERT_EQ(page.status, 200);
  for (const char* part : {"Authenticate with Single Sign-On", "Authenticate with SSO", "target=\"_blank\"",
                           "This authentication process will expire in 3 minutes.", "Waiting for authentication...",
                           "max=\"180\"", "3:00", "href=\"/config/sso/cancel\"", "/js/configure_sso.js"}) {
    EXPECT_TRUE(contains(page.body, part)) << part;
  }
  ASSERT_FALSE(begin().empty());
  // The poll's body is never read: any body, or none, is the same check.
  EXPECT_EQ(check(), "waiting|sign-in is pending|");
  EXPECT_EQ(check(""), "waiting|sign-in is pending|");
  EXPECT_EQ(check("not json at all"), "success||/config/region");
  auto now = live();
  EXPECT_EQ(now.Key, testing::kSetupAccountKey);
  EXPECT_EQ(now.Hostname, "tunnel.fake.test");
  EXPECT_TRUE(contains(savedFile(), testing::kSetupAccountKey));
  EXPECT_EQ(check(), "400 SSO not active\n");
}

TEST_F(DashboardSSO, TheSignOnEndsAfter180SecondsFromItsLatestStartOrOnCancel) {
  svc.setPendingPolls(1000);
  EXPECT_EQ(check(), "400 SSO not active\n");

  begin();
  advance(std::chrono::seconds(180));
  EXPECT_EQ(check(), "waiting|sign-in is pending|");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(check(), "timeout||/config");
  EXPECT_EQ(check(), "400 SSO not active\n");

  // A second start replaces the first and its time starts over.
  const std::string first = begin();
  advance(std::chrono::seconds(100));
  const std::string second = begin();
  EXPECT_NE(first, second);
  advance(std::chrono::seconds(100));
  EXPECT_EQ(check(), "waiting|sign-in is pending|");
  auto polled = svc.requests().back().target;
  EXPECT_EQ(polled, "/api/v1.0/client/identauth/" + second);

  auto cancelled = send("/config/sso/cancel");
  EXPECT_EQ(cancelled.status, 302);
  EXPECT_EQ(cancelled.location(), "/config");
  EXPECT_EQ(check(), "400 SSO not active\n");
}

TEST_F(DashboardSSO, AServiceThatCannotBeReachedIsAnErrorAndTheSignOnGoesOn) {
  begin();
  // Nothing listens at the endpoint any more.
  auto gone = std::make_unique<fakes::FakeService>();
  const std::string deadEndpoint = gone->baseURL();
  gone.reset();
  ASSERT_TRUE(quarrytide::Init("http", "127.0.0.1", std::stoi(deadEndpoint.substr(deadEndpoint.rfind(':') + 1)), false));
  auto first = check();
  EXPECT_TRUE(first.starts_with("error|")) << first;
  EXPECT_GT(first.size(), std::string("error||").size());
  EXPECT_TRUE(check().starts_with("error|"));

  // Starting a sign-on there fails on the sign-in value.
  setenv(kServiceEndpointEnv, deadEndpoint.c_str(), 1);
  auto page = send("/config/sso");
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(contains(page.body, "Failed to generate authentication token")) << page.body;
}

}  // namespace
}  // namespace qrytide::dashboard
