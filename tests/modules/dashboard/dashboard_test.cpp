// The dashboard's life cycle on a real tunnel, API server and fake edge: its
// states, the monitors it builds and restarts on the tunnel's events, the
// online flag, the route table's configuration check and the tunnel switch.
#include "modules/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/doh/fake_doh.h"
#include "modules/dashboard/templates.h"
#include "support/dashboard_stack.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using namespace std::chrono_literals;
using platform::Task;

// The tunnel switch of the overview pages, on.
constexpr std::string_view kSwitchOn = "class=\"switch is-rounded is-success\" checked>";

using testing::contains;

class DashboardTest : public testing::DashboardStack {};

TEST(DashboardLifeCycle, StatesAndTheirErrors) {
  platform::Loop loop;
  auto d = std::make_shared<Dashboard>(loop.executor());
  auto st = d->Init(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid (nil) configuration");
  EXPECT_EQ(d->State(), 0);

  Configuration config;
  config.ConfigPath = "/tmp/x/config.json";
  ASSERT_TRUE(d->Init(&config));
  EXPECT_EQ(d->State(), 1);
  st = d->Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dashboard service not in started state");

  ASSERT_TRUE(d->Start());
  EXPECT_EQ(d->State(), 2);
  EXPECT_TRUE(d->Shutdown());
  EXPECT_TRUE(d->Shutdown());
  EXPECT_EQ(d->State(), 3);
}

// The page templates load at Start: a broken set fails it (the daemon then
// ends with status 1) instead of answering every page with 500.
TEST(DashboardLifeCycle, ABrokenTemplateSetFailsTheStart) {
  platform::Loop loop;
  DashboardSettings settings;
  settings.templates = []() -> platform::Result<const TemplateSet*> {
    static const std::vector<platform::EmbeddedFile> files = {{"t/a.html", "{{{x}}}", false, 7}};
    auto set = TemplateSet::load(files, "t");
    if (!set) return platform::fail(set.error());
    return platform::fail("the broken set loaded");
  };
  auto d = std::make_shared<Dashboard>(loop.executor(), settings);
  Configuration config;
  ASSERT_TRUE(d->Init(&config));
  auto st = d->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "template: default: a: unescaped value tag");
  EXPECT_EQ(d->State(), 1);
}

TEST_F(DashboardTest, StartTwiceRegistersOnce) {
  onLoop([&] {
    EXPECT_TRUE(dash->Start());
    // The routes of the first Start are in place: registering one again fails.
    auto again = api->LocalResolver()->HandleFunc("/toggle", [](http::ResponseWriter&, http::Request&) -> Task<platform::Status> {
      co_return platform::ok();
    });
    EXPECT_FALSE(again);
    return true;
  });
  EXPECT_EQ(send("/tcp").status, 200);
}

TEST_F(DashboardTest, MonitorsFollowTheConfiguration) {
  struct Case {
    int net, uptime, maxFailures;
    int netInterval, uptimeInterval, uptimeLimit;  // 0: no monitor
    std::size_t publishers;
  };
  const Case cases[] = {
      {5, 10, 0, 15, 30, 2, 2},
      {20, 45, 4, 20, 45, 4, 2},
      {0, 31, -1, 0, 31, 2, 1},
      {16, 0, 3, 16, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.net << "/" << c.uptime << "/" << c.maxFailures);
    onLoop([&] {
      config.NetMonInterval = c.net;
      config.UptimeInterval = c.uptime;
      config.MaxUptimeFailure = c.maxFailures;
      dash->initMonitors();
      EXPECT_EQ(dash->NetMonitor() ? dash->NetMonitor()->Interval() : 0, c.netInterval);
      EXPECT_EQ(dash->ConnMonitor() ? dash->ConnMonitor()->Interval() : 0, c.uptimeInterval);
      EXPECT_EQ(dash->ConnMonitor() ? dash->ConnMonitor()->MaxErrors() : 0, c.uptimeLimit);
      EXPECT_EQ(tun->GetEventPublisher().size(), c.publishers);
      // Not started while the tunnel is not.
      if (dash->NetMonitor()) EXPECT_EQ(dash->NetMonitor()->State(), 1);
      return true;
    });
  }
}

TEST_F(DashboardTest, EventsMoveOnlineAndTheMonitors) {
  int disconnects = 0;
  onLoop([&] {
    config.NetMonInterval = 15;
    config.UptimeInterval = 30;
    dash->initMonitors();
    // "disconnect" comes right before the reconnect pause.
    tun->OnDisconnect([&](const service::TunEventPayload&) { ++disconnects; });
    return true;
  });
  ASSERT_TRUE(startTunnel());
  // Started by the set-up event: one watch task each.
  ASSERT_TRUE(eventually([&] { return dash->NetMonitor()->State() == 2 && dash->ConnMonitor()->State() == 2; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));

  // A network event ends the session ("disconnect"); the next set-up restarts
  // the monitors, still one watch task each.
  onLoop([&] {
    tun->NetworkEvent("test");
    return true;
  });
  ASSERT_TRUE(eventually([&] { return !dash->Online() && disconnects == 1; }));
  onLoop([&] {
    tunClock.advance(tun->ReconnectInterval() * 1s);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return dash->Online(); }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(onLoop([&] { return clock.sleepers(); }), 2u);

  // A failed keep-alive ("sessionTerminated") stops both monitors.
  onLoop([&] {
    edge->dropSessions();
    tunClock.advance(tun->KeepAliveInterval() * 1s);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return !dash->Online() && dash->NetMonitor()->State() == 3; }));
  EXPECT_EQ(onLoop([&] { return dash->ConnMonitor()->State(); }), 3);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0 && disconnects == 2; }));
  // The next set-up starts them again.
  onLoop([&] {
    tunClock.advance(tun->ReconnectInterval() * 1s);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return dash->Online() && dash->NetMonitor()->State() == 2; }));

  // The shutdown event clears online.
  loop.run([&]() -> Task<void> { (void)co_await tun->Shutdown(); }());
  EXPECT_FALSE(onLoop([&] { return dash->Online(); }));
}

TEST_F(DashboardTest, TheSwitchWaitsForTheTunnelThenShutsItDown) {
  auto toggled = std::async(std::launch::async, [&] { return send("/toggle"); });
  ASSERT_TRUE(eventually([&] { return dash->Online(); }));
  // The wait sees online at its next step.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  onLoop([&] {
    clock.advance(1s);
    return true;
  });
  auto r = toggled.get();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/");
  EXPECT_TRUE(contains(send("/").body, kSwitchOn));

  // Online: it shuts the tunnel down and answers at once.
  r = send("/toggle");
  EXPECT_EQ(r.status, 302);
  EXPECT_FALSE(onLoop([&] { return dash->Online() || tun->IsStarted(); }));
  EXPECT_FALSE(contains(send("/").body, kSwitchOn));
}

TEST_F(DashboardTest, TheSwitchGivesUpAfterFifteenSteps) {
  edge->script.authRefusal = "refused";
  auto toggled = std::async(std::launch::async, [&] { return send("/toggle"); });
  for (int step = 1; step <= kToggleWaitSteps; ++step) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << "step " << step;
    EXPECT_EQ(toggled.wait_for(0s), std::future_status::timeout) << "answered before step " << step;
    onLoop([&] {
      clock.advance(kToggleWaitStep);
      return true;
    });
  }
  auto r = toggled.get();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/");
  EXPECT_FALSE(onLoop([&] { return dash->Online(); }));
}

class IncompleteConfiguration : public DashboardTest {
 protected:
  IncompleteConfiguration() {
    editConfig = [](Configuration& c) { c.ServerKey.clear(); };
  }
};

TEST_F(IncompleteConfiguration, PagesSendTheVisitorToTheSetUp) {
  struct Case {
    const char* path;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"/", 302, "/config/"},
      {"/health", 302, "/config/"},
      {"/logs", 302, "/config/"},
      {"/tcp", 302, "/config/"},
      {"/toggle", 302, "/config/"},
      {"/logout", 302, "/config/"},
      // Open to an incomplete configuration, so that a set-up behind a
      // password can sign in.
      {"/login", 200, ""},
      // The set-up pages are reached, not sent on: the form, and the region
      // page's sign-in, which fails here (the fixture has no service).
      {"/config/", 200, ""},
      {"/config/region", 500, ""},
      {"/settings", 302, "/config/"},
      {"/security", 302, "/config/"},
      // The set-up routes for programs have no validity wrapper.
      {"/api/client/v1.0/config/login", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.location(), c.location) << c.path;
  }
}

TEST_F(DashboardTest, ServerAddressesFromDnsOverHttps) {
  testing::FakeDoh fake(R"({
    "edge.test 1": {"Status": 0, "Answer": [
        {"name": "edge.test.", "type": 5, "TTL": 60, "data": "relay.edge.test."},
        {"name": "relay.edge.test.", "type": 1, "TTL": 60, "data": "192.0.2.10"},
        {"name": "relay.edge.test.", "type": 1, "TTL": 60, "data": "192.0.2.11"}]},
    "edge.test 28": {"Status": 0, "Answer": [
        {"name": "edge.test.", "type": 28, "TTL": 60, "data": "2001:db8::1"},
        {"name": "edge.test.", "type": 28, "TTL": 60, "data": "::ffff:192.0.2.12"}]},
    "half.test 1": {"Status": 0, "Answer": [{"name": "half.test.", "type": 1, "TTL": 60, "data": "192.0.2.20"}]},
    "half.test 28": {"Status": 0, "delay": 3}
  })");
  auto settings = fake.settings();
  settings.AnswerTimeout = 500ms;
  doh::SetResolver(settings);
  loop.run([&]() -> Task<void> {
    config.UseDOH = true;
    config.ServerHost = "edge.test";
    auto found = co_await lookupWithDOH("edge.test");
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "2001:db8::1", "::ffff:192.0.2.12"}));
    co_await dash->updateServerAddrs();
    // The mapped address counts as IPv4 and comes last.
    EXPECT_EQ(dash->AddrV4(), "192.0.2.12");
    EXPECT_EQ(dash->AddrV6(), "2001:db8::1");

    // A failed AAAA query drops the A answers too: nothing changes.
    config.ServerHost = "half.test";
    EXPECT_FALSE(co_await lookupWithDOH("half.test"));
    co_await dash->updateServerAddrs();
    EXPECT_EQ(dash->AddrV4(), "192.0.2.12");
    EXPECT_EQ(dash->AddrV6(), "2001:db8::1");

    // Without "doh", the system resolver; a family it lacks keeps its value.
    config.UseDOH = false;
    config.ServerHost = "127.0.0.1";
    co_await dash->updateServerAddrs();
    EXPECT_EQ(dash->AddrV4(), "127.0.0.1");
    EXPECT_EQ(dash->AddrV6(), "2001:db8::1");
  }());
  doh::SetResolver({});
}

}  // namespace
}  // namespace qrytide::dashboard
