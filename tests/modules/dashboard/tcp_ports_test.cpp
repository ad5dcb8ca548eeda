// The TCP port pages against the fake edge: allocation and release at the
// edge server whatever the tunnel's state, the edit page's messages, "Update"
// and "Reset", and a port's stream reaching its destination once updated.
#include <gtest/gtest.h>

#include <filesystem>

#include "modules/policy/policy.h"
#include "platform/json.h"
#include "support/dashboard_stack.h"
#include "support/echo_server.h"
#include "support/page_text.h"
#include "support/site_visit.h"
#include "support/stream_io.h"
#include "support/text.h"

namespace qrytide::dashboard::tcp_ports_test {
namespace {

using platform::Task;
using testing::contains;
using testing::notice;

constexpr const char* kAllocate = "/api/v1.0/port/allocate";
constexpr const char* kRelease = "/api/v1.0/port/release";
constexpr const char* kDrop = "/api/v1.0/relay/drop";
constexpr const char* kMake = "/api/v1.0/relay/make";

using R = wirlet::PortServiceRule;

class DashboardTcpPorts : public testing::DashboardStack {
 protected:
  void SetUp() override {
    DashboardStack::SetUp();
    policy::DefaultPolicy().Destinations.Block("blocked.lan");
  }
  void TearDown() override {
    policy::DefaultPolicy() = {};
    DashboardStack::TearDown();
  }

  std::vector<R> rules() {
    return onLoop([&] {
      std::vector<R> out;
      for (const auto& r : config.Ports) out.push_back(*r);
      return out;
    });
  }
  // A rule in the configuration whose port the edge server has allocated.
  void store(R rule) {
    onLoop([&] {
      config.Ports.push_back(std::make_shared<const R>(rule));
      edge->ports.push_back(static_cast<std::uint16_t>(rule.Port));
      return true;
    });
  }
  std::vector<std::string> paths() {
    return onLoop([&] { return edge->paths(); });
  }
  // The paths the edge saw since the first `from`, without the checks of a
  // session before it is used (reachability, whether it is logged in).
  std::vector<std::string> pathsSince(std::size_t from) {
    auto all = paths();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    std::erase_if(out, [](const std::string& p) { return p == fakes::api::kInfo || p == "/api/v1.0/isauth"; });
    return out;
  }
  std::string lastBody(const std::string& path) {
    return onLoop([&] {
      std::string body;
      for (const auto& r : edge->requests) {
        if (r.path == path) body = r.body;
      }
      return body;
    });
  }
  testing::DashReply update(const std::string& form) { return send("/tunnel/tcp/update", "POST", form); }
  // What a visitor of the port gets back for "ping" through the fake edge.
  std::string ping(int port) {
    const tunnel::Flow flow{.Protocol = "tcp", .SrcPort = port};
    return loop.run([](std::shared_ptr<fakes::FakeEdge> edge, std::uint64_t id) -> Task<std::string> {
      auto visitor = edge->openStream(id, "198.51.100.4:1234");
      if (!visitor) co_return "error: " + visitor.error().message();
      if (auto w = co_await testing::writeText(*visitor, "ping"); w != "ok") co_return w;
      co_return co_await testing::readText(*visitor);
    }(edge, flow.ID()));
  }
};

TEST_F(DashboardTcpPorts, AllocateAppendsBareRulesAndReleaseGivesThePortBack) {
  // Any method allocates; each allocation appends one bare rule.
  EXPECT_EQ(send("/tunnel/tcp/allocate").location(), "/tcp");
  EXPECT_EQ(send("/tunnel/tcp/allocate", "POST", "x=1").location(), "/tcp");
  EXPECT_EQ(rules(), (std::vector<R>{{.Port = 20000}, {.Port = 20001}}));
  EXPECT_TRUE(contains(saved(), "\"port\": 20001"));
  // A stored rule with the port the edge hands out next is not looked for.
  onLoop([&] {
    config.Ports.push_back(std::make_shared<const R>(R{.Port = 20002, .Destination = "old.lan", .DstPort = 22}));
    return true;
  });
  ASSERT_EQ(send("/tunnel/tcp/allocate").status, 302);
  EXPECT_EQ(rules().size(), 4u);
  EXPECT_EQ(rules()[2].Destination, "old.lan");
  EXPECT_EQ(rules()[3], (R{.Port = 20002}));

  // Release takes the last rule with the port: its relay is dropped, the
  // port released and every rule with it removed.
  auto before = paths().size();
  EXPECT_EQ(send("/tunnel/tcp/release", "POST", "port=20002abc&action=release").location(), "/tcp");
  EXPECT_EQ(pathsSince(before), (std::vector<std::string>{kDrop, kRelease}));
  EXPECT_TRUE(contains(lastBody(kDrop), "\"port\":20002")) << lastBody(kDrop);
  EXPECT_FALSE(contains(lastBody(kDrop), "old.lan")) << lastBody(kDrop);
  EXPECT_EQ(rules(), (std::vector<R>{{.Port = 20000}, {.Port = 20001}}));
  EXPECT_FALSE(contains(saved(), "20002"));
  EXPECT_EQ(onLoop([&] { return edge->ports; }), (std::vector<std::uint16_t>{20000, 20001}));

  // A port no rule has: nothing asked; other methods: 400.
  before = paths().size();
  EXPECT_EQ(send("/tunnel/tcp/release", "POST", "port=4444").location(), "/tcp");
  EXPECT_EQ(send("/tunnel/tcp/release", "POST", "action=release").location(), "/tcp");
  EXPECT_EQ(send("/tunnel/tcp/release/").status, 400);
  EXPECT_EQ(paths().size(), before);

  // Refusals show the edge server's message and change nothing.
  onLoop([&] {
    edge->script.portRefusal = "port pool exhausted";
    return true;
  });
  for (auto [path, body] : {std::pair{"/tunnel/tcp/allocate", ""}, {"/tunnel/tcp/release", "port=20000"}}) {
    auto refused = send(path, "POST", body);
    EXPECT_EQ(refused.status, 500) << path;
    EXPECT_TRUE(contains(refused.body, "port pool exhausted")) << refused.body;
  }
  EXPECT_EQ(rules(), (std::vector<R>{{.Port = 20000}, {.Port = 20001}}));
}

TEST_F(DashboardTcpPorts, ReleaseLogsInWhetherTheTunnelNeverRanOrWasShutDown) {
  store({.Port = 30001, .Destination = "127.0.0.1", .DstPort = 22});
  store({.Port = 30002, .Destination = "127.0.0.1", .DstPort = 23});
  const std::vector<std::string> wanted = {fakes::api::kAuth, kDrop, kRelease};

  // Never started: no session client exists until the release makes one.
  auto before = paths().size();
  auto reply = send("/tunnel/tcp/release", "POST", "port=30001");
  EXPECT_EQ(reply.location(), "/tcp") << reply.body;
  EXPECT_EQ(pathsSince(before), wanted);

  // After a shutdown the session is logged out: the release logs in again.
  ASSERT_TRUE(startTunnel());
  ASSERT_TRUE(loop.run([](std::shared_ptr<service::Tunnel> t) -> Task<bool> {
    co_return (co_await t->Shutdown()).has_value();
  }(tun)));
  before = paths().size();
  reply = send("/tunnel/tcp/release", "POST", "port=30002");
  EXPECT_EQ(reply.location(), "/tcp") << reply.body;
  EXPECT_EQ(pathsSince(before), wanted);
  EXPECT_TRUE(rules().empty());
  EXPECT_FALSE(contains(saved(), "3000"));
  EXPECT_TRUE(onLoop([&] { return edge->ports.empty(); }));
}

TEST_F(DashboardTcpPorts, EditPageMessagesUpdateAndReset) {
  store({.Port = 20500, .Destination = "db.lan", .DstPort = 0,
         .Firewall = {{{1, "allow", "10.0.0.0/8"}, {2, "drop", "0.0.0.0/0"}}}});
  auto page = send("/tunnel/tcp/update/20500");
  ASSERT_EQ(page.status, 200);
  for (std::string_view text : {"<title>Edit Port Rule</title>", "Port Traffic",
                                "Reset an existing traffic rule or update the destination for traffic.",
                                "name=\"port\" value=\"20500\"", "value=\"20500\" disabled", "value=\"db.lan\"",
                                "name=\"destPort\" placeholder=\"Destination Port, e.g. 22, 3306, 5432\" value=\"0\"",
                                "name=\"sequence_2\" value=\"2\"", "name=\"network_1\" value=\"10.0.0.0/8\"",
                                "name=\"action\" value=\"Update\"", "name=\"action\" value=\"Reset\""}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  for (const char* path : {"/tunnel/tcp/update/20501", "/tunnel/tcp/update/", "/tunnel/tcp/update"}) {
    auto missing = send(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_TRUE(contains(missing.body, "port not found in configuration")) << path;
  }
  EXPECT_EQ(send("/tunnel/tcp/update/20500", "DELETE").status, 400);

  using Messages = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string form;
    Messages messages;
    std::string shown;  // a text of the page shown again
  };
  const Case invalid[] = {
      {"empty destination, port 0", "port=20500&destination=&destPort=0&action=Update",
       {{"destination", "Invalid destination, must be a hostname or IP address"},
        {"destPort", "Invalid destination port, must be greater than 0"}},
       "value=\"db.lan\""},
      {"firewall row", "port=20500&destination=x.lan&destPort=22&sequence_1=1&action_1=reject&network_1=10.0.0.0/8&action=Update",
       {{"firewall", "invalid action value input"}}, "value=\"db.lan\""},
      {"blocked destination", "port=20500&destination=Blocked.LAN&destPort=22&action=Update",
       {{"destination", "changes violate policy"}}, "value=\"db.lan\""},
      // No rule has the port: the posted values are shown; the port itself
      // has no notice.
      {"unknown port", "port=0&destination=typed.lan&destPort=0&action=Update",
       {{"destPort", "Invalid destination port, must be greater than 0"}}, "value=\"typed.lan\""},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    auto reply = update(c.form);
    ASSERT_EQ(reply.status, 200);
    for (const auto& [field, message] : c.messages) EXPECT_EQ(notice(reply.body, field), message) << field;
    EXPECT_EQ(testing::noticeCount(reply.body), c.messages.size());
    EXPECT_TRUE(contains(reply.body, c.shown));
  }
  // Only "Update" and "Reset", as written.
  EXPECT_EQ(update("port=20500&destination=x.lan&destPort=22&action=update").status, 400);
  EXPECT_EQ(update("port=20500&destination=x.lan&destPort=22").status, 400);
  EXPECT_EQ(rules()[0].Destination, "db.lan");
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.json")));

  // Stopped: saved, no edge request.
  const auto before = paths().size();
  auto reply = update("port=20500&destination=Web.LAN&destPort=+8080x&sequence_1=1&action_1=drop&network_1=fd00::/64"
                      "&action=Update");
  EXPECT_EQ(reply.location(), "/tcp") << reply.body;
  EXPECT_EQ(rules(), (std::vector<R>{{.Port = 20500, .Destination = "web.lan", .DstPort = 8080,
                                      .Firewall = {{{1, "drop", "fd00::/64"}}}}}));
  EXPECT_TRUE(contains(saved(), "\"destination\": \"web.lan\""));
  // A port no rule has is appended.
  EXPECT_EQ(update("port=20600&destination=a.lan&destPort=1&action=Update").location(), "/tcp");
  EXPECT_EQ(rules().size(), 2u);

  // Reset keeps the port and its allocation only.
  EXPECT_EQ(update("port=20500&destination=ignored&destPort=9&action=Reset").location(), "/tcp");
  EXPECT_EQ(rules()[0], (R{.Port = 20500}));
  EXPECT_EQ(paths().size(), before);
  EXPECT_EQ(onLoop([&] { return edge->ports; }), (std::vector<std::uint16_t>{20500}));
}

TEST_F(DashboardTcpPorts, UpdatedPortsReachTheirDestinationStartedOrNot) {
  testing::EchoServer echo(loop.executor());
  const std::string form = "destination=127.0.0.1&destPort=" + std::to_string(echo.port()) + "&action=Update";
  store({.Port = 20700});
  store({.Port = 20800});

  // Stopped: the flow is registered, the edge server is not asked; the
  // session's relays carry the rule once the tunnel starts.
  auto before = paths().size();
  EXPECT_EQ(update("port=20700&" + form).location(), "/tcp");
  EXPECT_EQ(paths().size(), before);
  ASSERT_TRUE(startTunnel());
  EXPECT_EQ(ping(20700), "ping");

  // Running: the rule's relays are dropped and made again.
  before = paths().size();
  EXPECT_EQ(update("port=20800&" + form).location(), "/tcp");
  EXPECT_EQ(pathsSince(before), (std::vector<std::string>{kDrop, kMake}));
  EXPECT_TRUE(contains(lastBody(kMake), "\"port\":20800")) << lastBody(kMake);
  EXPECT_EQ(ping(20800), "ping");

  // Reset while running drops the relay and the flow.
  before = paths().size();
  EXPECT_EQ(update("port=20800&action=Reset").location(), "/tcp");
  EXPECT_EQ(pathsSince(before), (std::vector<std::string>{kDrop}));
  EXPECT_NE(ping(20800), "ping");
  EXPECT_EQ(ping(20700), "ping");
}

}  // namespace
}  // namespace qrytide::dashboard::tcp_ports_test
