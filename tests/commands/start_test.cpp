// `start` and `edit` as the built program runs them against the fake edge
// (whose own channel pool opens visitor streams towards the client) and the
// fake service: traffic to a local echo and to nginx, the reports, the
// default rule, the keep-alive warnings, the single-instance guard, the
// signals, a used-up reconnect budget and the tunnel's renaming.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/files.h"
#include "commands/runner.h"
#include "commands/table.h"
#include "platform/http/client.h"
#include "support/echo_server.h"
#include "support/nginx.h"
#include "support/peer_process.h"
#include "support/runner_cli.h"

namespace qrytide::commands {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::readFile;
using testing::writeFile;

constexpr const char* kShutdownNotice = "\nShutting down client gracefully...\n";

using testing::flowOf;
using testing::kBanner;
using testing::kStopped;
using testing::kTunShutdown;

// Runs the program with an API port of its own choosing. start() hands back a live process that
// the test must stop, runStart() waits for a run that ends by itself.
class StartCli : public testing::RunnerCli {
 protected:
  testing::CliRun startRun(std::vector<std::string> args) { return runnerRun(std::move(args)); }
  std::unique_ptr<CliProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"start", "--api-port", std::to_string(apiPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<CliProcess>(startRun(std::move(args)));
  }
  // For runs that stop without a signal. A timeout is recorded as a failure, but the result is
  // still returned so that the caller's checks can show the output.
  CliResult runStart(std::vector<std::string> extra) {
    std::vector<std::string> args = {"start", "--api-port", std::to_string(apiPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = testing::runCli(startRun(std::move(args)));
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  // Ends a run with the signal and checks the way out.
  void stopWith(CliProcess& p, int sig, int count = 1) {
    // Only text printed after this point is compared. The caller must first have waited for the
    // last report, or its remainder would be counted as part of the shutdown output.
    const std::size_t before = p.out().size();
    for (int i = 0; i < count; ++i) p.signal(sig);
    CliResult r = p.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(before), std::string(kShutdownNotice) + kTunShutdown + kStopped);
  }

  // Picked once per test, so repeated runs in one test share it. A second instance that runs at
  // the same time needs another port.
  int apiPort = testing::freePort();
};

// Visitors enter at the fake edge, pass through the client's tunnel and end at the echo server or
// nginx.
TEST_F(StartCli, TrafficReachesTheTcpAndHttpRulesAndTheAPISeesTheTunnelConnected) {
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx is not installed";
  testing::EchoServer echo(ProcessLoop().executor());
  testing::Nginx nginx;
  // The same number is written out as 7001 in the JSON below; the two must change together.
  constexpr int kPublicPort = 7001;
  const auto web = std::make_shared<const wirlet::HttpServiceRule>(
      wirlet::HttpServiceRule{.Domain = "web.example.test", .Destination = "127.0.0.1", .Port = nginx.httpPort()});
  const auto tcp = std::make_shared<const wirlet::PortServiceRule>(
      wirlet::PortServiceRule{.Port = kPublicPort, .Destination = "127.0.0.1", .DstPort = echo.port()});
  // These rules must match the two built above field by field, since the expected tables are made
  // from those and not from this text.
  writeFile(config(), edgeConfig(R"("unmanaged":true,"https":[{"domain":"web.example.test","destination":"127.0.0.1",)"
                                 R"("port":)" + std::to_string(nginx.httpPort()) +
                                 R"(}],"ports":[{"port":7001,"destination":"127.0.0.1","dstPort":)" +
                                 std::to_string(echo.port()) + "}]"));
  auto p = start();
  TableRecords https, ports;
  https.emplace<httpRecord>(web);
  ports.emplace<tcpRecord>(tcp);
  const std::string running = "Connected to " + edgeHost + "...\n\n" + "Running HTTP services:\n" + https.String() +
                              "\n" + "Running TCP services:\n" + ports.String() + "\n";
  // Waits for the last table, so the whole report is there when its end is compared below.
  ASSERT_TRUE(p->waitForOutput("Running TCP services:\n" + ports.String() + "\n")) << p->out();
  // No rule asks for Let's Encrypt: the DNS pre-check looks nothing up and
  // reports nothing. Then the banner, the connect notice and the tables.
  EXPECT_EQ(p->out().find("failures verifying DNS records"), std::string::npos) << p->out();
  EXPECT_TRUE(p->out().ends_with(kBanner + running)) << p->out();

  // The TCP visitor has no host name and is matched by its public port; the HTTP visitor below is
  // matched by its domain.
  EXPECT_EQ(visit(flowOf("", kPublicPort), "ping"), "ping[open]");
  const std::string reply =
      visit(flowOf("web.example.test", 80), "GET /healthz HTTP/1.1\r\nHost: web.example.test\r\nConnection: close\r\n\r\n");
  // Only the status line and the body are fixed. The headers between them are nginx's own and may
  // differ from run to run.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok\n")) << reply;

  platform::http::Client api({.insecure = true});
  auto info = api.get("https://127.0.0.1:" + std::to_string(apiPort) + "/api/client/v1.0/info");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_NE(info->body.find("\"isTunConnected\":true"), std::string::npos) << info->body;

  stopWith(*p, SIGINT);
}

// The edge's answers are scripted per domain and port, and the program's printed report must
// follow them.
TEST_F(StartCli, RefusedRulesAndUnknownPortsAreReportedAsTheEdgeAnswers) {
  // The self-hosted pieces beside the tunnel listen on ports of their own.
  const int mapPort = testing::freePort(), socksPort = testing::freePort(), gatewayPort = testing::freePort();
  onEdge([](fakes::FakeEdge& e) {
    // Only the first refusal is marked as unverified. The second is plain, so both appear in the
    // failed table but a single notice follows.
    e.script.httpAnswers = {{"nv.example.test", {.domainUnverified = true, .message = "domain not verified"}},
                            {"no.example.test", {.message = "refused"}}};
    e.script.portAnswers = {{7002, {.message = "port in use"}}};
    // The edge reports a port that no rule asks for; the expected report below leaves it out.
    e.script.extraPorts = {7999};
  });
  writeFile(config(), edgeConfig(
                          R"("unmanaged":true,"https":[{"domain":"ok.example.test","destination":"127.0.0.1","port":1},)"
                          R"({"domain":"nv.example.test","port":2},{"domain":"no.example.test","port":3}],)"
                          R"("ports":[{"port":7001,"destination":"127.0.0.1","dstPort":1},)"
                          R"({"port":7002,"destination":"127.0.0.1","dstPort":2}],)"
                          R"("portmaps":[{"port":)" + std::to_string(mapPort) +
                          R"(,"dstPort":5432,"destination":"db.internal","transport":"tcp"}],)" +
                          R"("proxies":{"socks":)" + std::to_string(socksPort) + R"(},"gateway":{"http":)" +
                          std::to_string(gatewayPort) + "}"));
  Configuration c;
  // The expected rows come from the program's own decoding of this file, so fields left out of the
  // JSON, such as the destinations of the refused domains, get the same defaults on both sides.
  ASSERT_TRUE(DecodeFile(config(), c).has_value());
  TableRecords running, failed, tcpRunning, tcpFailed, maps;
  running.emplace<httpRecord>(c.Https[0]);
  failed.emplace<httpInactiveRecord>(c.Https[1], "domain not verified");
  failed.emplace<httpInactiveRecord>(c.Https[2], "refused");
  tcpRunning.emplace<tcpRecord>(c.Ports[0]);
  tcpFailed.emplace<tcpInactiveRecord>(c.Ports[1], "port in use");
  maps.emplace<portMapRecord>(c.PortMappings[0]);
  const std::string reports =
      "Connected to " + edgeHost + "...\n\n" + "Running HTTP services:\n" + running.String() + "\n\n" +
      "HTTP services that failed to start:\n" + failed.String() + "\n" +
      "\nSome domains are not verified and cannot be serviced, check " + DomainVerificationGuide +
      " for more information and tips on how to resolve this issue.\n\n" + "Running TCP services:\n" +
      tcpRunning.String() + "\n" + "TCP services that failed to start:\n" + tcpFailed.String() + "\n" +
      "\nRunning Port-Mapping services:\n" + maps.String() + "\n";

  auto p = start();
  ASSERT_TRUE(p->waitForOutput("Running Port-Mapping services:\n" + maps.String() + "\n")) << p->out();
  EXPECT_TRUE(p->out().ends_with(kBanner + reports)) << p->out();
  // A printed mapping row is no proof of an open port, and the proxy and the gateway have no row
  // in the report at all, so each port is probed.
  for (int port : {mapPort, socksPort, gatewayPort}) EXPECT_TRUE(testing::tcpListening(port)) << port;
  // SIGTERM must lead to the same output and status as the interrupt used in the other tests.
  stopWith(*p, SIGTERM);
}

// The file names a host but has no rules. The default rule for that host must then appear in the
// printed table, in what is relayed and in the saved file.
TEST_F(StartCli, AManagedTunnelServesItsDefaultRuleAndASecondInstanceIsRefused) {
  writeFile(config(), edgeConfig(R"("key":"account-key","hostname":"t.fake.test")"));
  // The rule has no destination or port of its own, only the tunnel's host name with Secure and
  // Redirect set.
  const wirlet::HttpServiceRule expected{.Domain = "t.fake.test", .Secure = true, .Redirect = true};
  TableRecords running;
  running.emplace<httpRecord>(std::make_shared<const wirlet::HttpServiceRule>(expected));
  auto p = start();
  ASSERT_TRUE(p->waitForOutput("Running HTTP services:\n" + running.String() + "\n")) << p->out();
  EXPECT_EQ(relayedHttp(), std::vector<wirlet::HttpServiceRule>{expected});
  // The guard's save wrote the rule, beside the guard's port.
  Configuration saved;
  ASSERT_TRUE(DecodeFile(config(), saved).has_value());
  // Asserted before the element is read, as an empty list would make the next line undefined.
  ASSERT_EQ(saved.Https.size(), 1u);
  EXPECT_EQ(*saved.Https[0], expected);
  ASSERT_TRUE(saved.Monitor.has_value());
  EXPECT_GT(saved.Monitor->Port, 0);

  // Another instance on the same file: its DNS pre-check now sees the rule.
  CliResult second = testing::runCli(startRun({"start", "--api-port", std::to_string(testing::freePort())}));
  // The second run has its own API port, so a port clash cannot be the cause of the failure. Only
  // the end of its output is compared because the DNS pre-check may print before the refusal.
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.out.ends_with("Error: an instance of this tunnel is already running.\n")) << second.out;

  // Two interrupts: the second changes nothing.
  stopWith(*p, SIGINT, 2);
}

// A command that wrote the file under a running tunnel would see its change
// erased at the tunnel's next save: every writing command is refused while
// the tunnel runs, and runs once it has stopped.
TEST_F(StartCli, CommandsThatWriteTheFileWaitForTheTunnelToStop) {
  writeFile(config(), edgeConfig(R"("unmanaged":true,"https":[{"domain":"web.example.test","destination":"127.0.0.1",)"
                                 R"("port":1}],"ports":[{"port":7001}])"));
  // The order matters in the second pass, where every command works on the file left by those
  // before it. The firewall entry is allowed before it is removed, port 7001 is forwarded before
  // it is cleared, mapping 8080 is added before its rm, and cli.example.test exists before the
  // last rm. Moved around, a removal could find nothing and leave the file unchanged, which fails
  // the check there.
  const std::vector<std::vector<std::string>> writing = {
      {"tunnel", "http", "add", "--domain", "cli.example.test", "--destination", "127.0.0.1", "--http", "8080"},
      {"tunnel", "http", "firewall", "allow", "--domain", "web.example.test", "--network", "10.0.0.0/8"},
      {"tunnel", "http", "firewall", "rm", "--domain", "web.example.test", "--all"},
      {"tunnel", "tcp", "forward", "--port", "7001", "--destination", "127.0.0.1", "--dstport", "22"},
      {"tunnel", "tcp", "firewall", "allow", "--port", "7001", "--network", "10.0.0.0/8"},
      {"tunnel", "tcp", "clear", "--port", "7001"},
      {"gateway", "enable", "--http", "8081"},
      {"proxies", "socks", "listen", "--port", "1080"},
      {"ports", "map", "8080", "--port", "80"},
      {"ports", "map", "rm", "8080"},
      {"edit", "--name", "renamed", "--hostname", "renamed.self.test"},
      {"tunnel", "http", "rm", "--domain", "cli.example.test"},
      {"policy", "allow", "add", "--dstport", "80"},
  };
  const std::string refusal =
      "Error: a tunnel is running on this configuration and would overwrite this change; stop the tunnel first, or "
      "make the change through the running tunnel's management API.\n";
  // Points each command at the file the tunnel was started on by adding --config at the end. The
  // list is taken by value, so the cases stay intact for the second pass.
  auto runOnFile = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config()});
    auto r = testing::runCli(cli(std::move(args)));
    EXPECT_FALSE(r.timedOut);
    return r;
  };

  TableRecords running;
  running.emplace<httpRecord>(std::make_shared<const wirlet::HttpServiceRule>(
      wirlet::HttpServiceRule{.Domain = "web.example.test", .Destination = "127.0.0.1", .Port = 1}));
  auto p = start();
  // The whole banner, so that the stop's output is all that follows.
  ASSERT_TRUE(p->waitForOutput("Running HTTP services:\n" + running.String() + "\n")) << p->out();
  for (const auto& args : writing) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // Read again before each command, so the comparison covers just the time of that one command.
    const std::string held = readFile(config());
    CliResult r = runOnFile(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(refusal)) << r.out;
    EXPECT_EQ(readFile(config()), held);
  }
  // The policy command writes this file instead of the configuration, so its refusal shows as the
  // file being absent.
  EXPECT_FALSE(std::filesystem::exists(home.file("policy.json")));
  // Reading is fine.
  CliResult listed = runOnFile({"tunnel", "http", "ls"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("web.example.test"), std::string::npos) << listed.out;
  // The refused commands ran as separate processes, so none of their text is in the output
  // compared here.
  stopWith(*p, SIGINT);

  // The same commands once more, now with the tunnel stopped: each has to succeed and, apart from
  // policy, change the configuration.
  for (const auto& args : writing) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const std::string before = readFile(config());
    CliResult r = runOnFile(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(refusal), std::string::npos) << r.out;
    if (args[0] != "policy") EXPECT_NE(readFile(config()), before);
  }
  EXPECT_TRUE(std::filesystem::exists(home.file("policy.json")));
}

// The edge refuses every login and one attempt is allowed, so the program has to end by itself. No
// signal is sent, and the status is still 0.
TEST_F(StartCli, AUsedUpReconnectBudgetEndsTheRun) {
  onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "key refused"; });
  writeFile(config(), edgeConfig(R"("unmanaged":true,"reconnection":{"interval":1,"attempts":1})"));
  CliResult r = runStart({});
  EXPECT_EQ(r.status, 0);
  // The loop's shutdown may print its notice on either side of the latch.
  const auto at = r.out.find("Reconnection attempts exhausted, terminating...\n\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The search starts at the exhaustion message, so the closing text must come after it; whatever
  // stands between the two is accepted.
  EXPECT_NE(r.out.find(kStopped, at), std::string::npos) << r.out;
}

// These configurations are written without edgeConfig, so they name no edge server. The program
// prints its banner and stops, which lets each case run to its end without a signal.
TEST_F(StartCli, KeepAliveValuesAreCorrectedAndAnIncompleteTunnelStopsAfterTheBanner) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::string warning;
  };
  const std::string custom = "Warning: custom keep-alive timeout is not available Quarrytide tunnels, using default...\n";
  const std::string minimum =
      "Warning: invalid value for keep-alive timeout, must be >= 15, using minimum value of 15s\n";
  // The value 20 appears under both kinds of tunnel: the managed one replaces it with the default
  // and warns, the self-hosted one accepts it because it is at least 15. Only 5 falls below that
  // minimum and is raised to 15.
  const std::vector<Case> cases = {
      {"managed, 20", R"({"version":"v1.2.0","key":"k"})", {"--keepalive", "20"}, custom},
      {"managed, 45", R"({"version":"v1.2.0","key":"k"})", {"--keepalive", "45"}, ""},
      {"self-hosted, 5", R"({"version":"v1.2.0","unmanaged":true})", {"--keepalive", "5"}, minimum},
      {"self-hosted, 20", R"({"version":"v1.2.0","unmanaged":true})", {"--keepalive", "20"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.config);
    CliResult r = runStart(c.args);
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so the warning has to come before the banner, and a case
    // without one must start with the banner.
    EXPECT_EQ(r.out, c.warning + kBanner + kStopped);
  }

  // --profile: both files in the working folder, the heap report written at the end.
  CliResult profiled = runStart({"--profile"});
  // This run uses the configuration left by the last case and no --keepalive flag.
  EXPECT_EQ(profiled.status, 0);
  EXPECT_TRUE(std::filesystem::exists(home.file("cpu.profile")));
  // The heap report is the XML text that glibc's malloc_info writes, recognised by its opening
  // tag.
  EXPECT_TRUE(readFile(home.file("mem.profile")).starts_with("<malloc version=")) << readFile(home.file("mem.profile"));
}

// Each case follows the name and host name to two places, the request the edge receives and the
// file left behind, and then checks that no session remains.
TEST_F(StartCli, EditRenamesTheTunnelAndLogsOutOnEveryWayOut) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::string refusal;
    std::string out;
    std::string hostnameSent;
    std::string hostnameAfter;
  };
  const std::string managed = edgeConfig(R"("key":"account-key","hostname":"t.fake.test","name":"old")");
  const std::string selfHosted = edgeConfig(R"("unmanaged":true,"hostname":"t.self.test","name":"old")");
  // The managed case asks for x.fake.test, yet sends an empty host name and keeps t.fake.test in
  // the file. The self-hosted one sends x.self.test and stores it. The refused one passes no
  // --hostname, so it sends an empty one and its file stays as it was.
  const std::vector<Case> cases = {
      {"a managed tunnel sends no host name", managed, {"--name", "new", "--hostname", "x.fake.test"}, "",
       "Tunnel name updated\n", "", "t.fake.test"},
      {"a self-hosted tunnel takes the host name", selfHosted, {"--name", "new", "--hostname", "x.self.test"}, "",
       "Tunnel name updated\n", "x.self.test", "x.self.test"},
      {"a refusal is reported after edit: ", selfHosted, {"--name", "new"}, "name taken", "edit: name taken\n", "",
       "t.self.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.config);
    // The edge is shared by all the cases. Setting the refusal each time, also to empty, and
    // clearing the requests keeps one case from affecting the next.
    onEdge([&](fakes::FakeEdge& e) {
      e.script.editRefusal = c.refusal;
      e.requests.clear();
    });
    std::vector<std::string> args = {"edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = testing::runCli(startRun(args));
    // The status is 0 even when the edge refuses the edit; the refusal shows only in the output.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    // Stays empty if no edit request arrived, which the assertion below turns into a failure
    // before the fields are read.
    std::optional<wirlet::EditTunRequest> sent;
    onEdge([&](fakes::FakeEdge& e) {
      for (const auto& q : e.requests) {
        if (q.path == "/api/v1.0/tunnel/edit") sent = platform::json::decodeAs<wirlet::EditTunRequest>(q.body).value();
      }
    });
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Name, "new");
    EXPECT_EQ(sent->Hostname, c.hostnameSent);
    Configuration after;
    ASSERT_TRUE(DecodeFile(config(), after).has_value());
    EXPECT_EQ(after.Hostname, c.hostnameAfter);
    // The new name goes to the edge but not into the file, even after a successful edit. Of the
    // two values, only the host name is stored.
    EXPECT_EQ(after.Name, "old");
    // Checked after the refused case as well, so a failed edit must log out too.
    EXPECT_EQ(sessions(), 0u);
  }

  // Without --name: the usage, and no session at all.
  onEdge([](fakes::FakeEdge& e) { e.requests.clear(); });
  CliResult usage = testing::runCli(startRun({"edit"}));
  EXPECT_EQ(usage.status, 0);
  // Compared with the program's own help text, so a change in the wording of the usage needs no
  // change here.
  EXPECT_EQ(usage.out, testing::runCli(startRun({"edit", "--help"})).out);
  EXPECT_TRUE(paths().empty());

  // An edge server that refuses the login: "auth: ".
  onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "key refused"; });
  // Written afresh with the host name the cases started from, so this run does not depend on what
  // they left in the file.
  writeFile(config(), selfHosted);
  CliResult auth = testing::runCli(startRun({"edit", "--name", "new"}));
  // The prefix tells a refused login apart from a refused edit, which starts with "edit: ".
  EXPECT_TRUE(auth.out.starts_with("auth: ")) << auth.out;
}

}  // namespace
}  // namespace qrytide::commands
