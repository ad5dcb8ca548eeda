// The quick runners `http`, `tcp` and `inspect` as the built program runs
// them against the fake edge and the fake service: their refusals, traffic to
// nginx, a folder and a local echo through streams the edge opens, the --exec
// child and its end, the port allocation, the inspector's folders, and a
// configuration file that keeps its own rules through the run.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "commands/files.h"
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
using testing::flowOf;
using testing::kBanner;
using testing::kStopped;
using testing::kTunShutdown;
using testing::readFile;
using testing::writeFile;

// The management API a quick run serves: the default address and port.
constexpr const char* kApiBase = "https://127.0.0.1:4100/api/client/v1.0";

// Whether the process has ended (an unreaped zombie counts as ended).
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Whether the process ends within a few seconds: a SIGKILL is delivered when
// the process next runs, which on a loaded machine can be after the sender
// has ended.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 100 && !processGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return processGone(pid);
}

// The PID in "Created child process '...' with PID (n)".
pid_t childPid(const std::string& out) {
  const std::string mark = "with PID (";
  const auto at = out.find(mark);
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + mark.size()));
}

class QuickCli : public testing::RunnerCli {
 protected:
  ~QuickCli() override {
    // A child the run failed to end is not left behind.
    for (pid_t pid : children_) {
      if (pid > 0 && !processGone(pid)) ::kill(pid, SIGKILL);
    }
  }

  std::unique_ptr<CliProcess> quick(std::vector<std::string> args) {
    return std::make_unique<CliProcess>(runnerRun(std::move(args)));
  }
  // Waits for the table under the title (it ends with an empty line).
  static bool waitForTable(CliProcess& p, const std::string& title) {
    if (!p.waitForOutput(title)) return false;
    return p.waitForOutput("+\n\n", std::chrono::seconds(30), p.out().find(title));
  }
  CliResult runQuick(std::vector<std::string> args) {
    auto r = testing::runCli(runnerRun(std::move(args)));
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  // The child the run reports, remembered for the clean-up.
  pid_t child(const std::string& out) {
    const pid_t pid = childPid(out);
    children_.push_back(pid);
    return pid;
  }
  // Ends the run with an interrupt: what it printed from then on.
  std::string interrupt(CliProcess& p) {
    const std::size_t before = p.out().size();
    p.signal(SIGINT);
    CliResult r = p.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    return r.out.substr(before);
  }
  // The configuration as this client writes it, so that a save of the same
  // values gives the same bytes.
  std::string writeCanonical(const std::string& json) {
    writeFile(config(), json);
    Configuration c;
    EXPECT_TRUE(DecodeFile(config(), c).has_value());
    c.Version = ClientVersion;
    c.ConfigPath = config();
    EXPECT_TRUE(c.Save().has_value());
    return readFile(config());
  }
  std::string managed() const { return edgeConfig(R"("key":"account-key","hostname":"t.fake.test")"); }

 private:
  std::vector<pid_t> children_;
};

TEST_F(QuickCli, RefusalsEndWithTheirTextAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // empty: the managed one
    std::string out;
    int status;
  };
  const std::string usageHttp = runQuick({"http", "--help"}).out;
  const std::string usageTcp = runQuick({"tcp", "--help"}).out;
  const std::string usageInspect = runQuick({"inspect", "--help"}).out;
  const std::string noPort = "Error: command requires a valid port, a valid webroot, or both.\n\n";
  const std::string noHostname =
      "Error: the hostname assigned to this tunnel is invalid (empty) and this command requires a tunnel hostname.\n";
  const std::string withPortRule = edgeConfig(R"("key":"account-key","hostname":"t.fake.test","ports":[{"port":7001}])");
  const std::string nameless = edgeConfig(R"("key":"account-key")");
  const std::vector<Case> cases = {
      {"a port with an upstream URL", {"http", "8080", "--upstream-url", "https://127.0.0.1:8443"}, "",
       "Error: use <port> argument or --upstream-url\n", 1},
      {"a destination with an upstream URL", {"http", "--destination", "h", "--upstream-url", "https://h"}, "",
       "Error: use <port> argument or --upstream-url\n", 1},
      {"an error document beside an upstream server",
       {"http", "--webroot", "/srv", "--default-doc", "/404.html", "--destination", "h"}, "",
       "Error: cannot mix error document with rules that include upstream servers\n\n", 1},
      {"an error document outside the folder", {"http", "--webroot", "/srv", "--default-doc", "404.html"}, "",
       "Error: error document should begin with / and represent a path into the webroot\n\n", 1},
      {"http without port or folder", {"http"}, "", noPort + usageHttp, 0},
      {"http with a port that is not a number", {"http", "web"}, "", noPort + usageHttp, 0},
      {"inspect without port or folder", {"inspect"}, "", noPort + usageInspect, 0},
      {"http without a tunnel host name", {"http", "8080"}, nameless, noHostname, 1},
      {"inspect without a tunnel host name", {"inspect", "8080"}, nameless, noHostname, 1},
      {"http to a blocked port", {"http", "8443"}, "", "\nWarning: destination port violates policy, exiting...\n", 1},
      {"tcp to a blocked host", {"tcp", "--destination", "db.internal", "22"}, withPortRule,
       "\nWarning: traffic destination violates policy, exiting...\n", 1},
      {"a program not found", {"http", "8080", "--exec", "no-such-program-q --flag"}, "",
       "Error starting child process: exec: \"no-such-program-q\": executable file not found in $PATH\n", 1},
      {"a program path that does not exist", {"http", "8080", "--exec", "/no/such/program"}, "",
       "Error starting child process: fork/exec /no/such/program: no such file or directory\n", 1},
      {"an incomplete configuration", {"http", "8080"}, R"({"version":"v1.2.0","key":"k","hostname":"t.fake.test"})",
       kBanner + "Error: configuration not valid or complete\n", 1},
      {"tcp without an argument", {"tcp"}, "", usageTcp, 0},
      {"tcp with two arguments", {"tcp", "1", "2"}, "", usageTcp, 0},
  };
  writeFile(home.file("policy.json"), R"({"ports":{"blocked":[8443]},"destinations":{"blocked":["db.internal"]}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.config.empty() ? managed() : c.config);
    CliResult r = runQuick(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }

  // A refused port allocation.
  std::filesystem::remove(home.file("policy.json"));
  onEdge([](fakes::FakeEdge& e) { e.script.portRefusal = "no ports left"; });
  writeFile(config(), managed());
  CliResult refused = runQuick({"tcp", "22"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Error: no ports left\n");
}

TEST_F(QuickCli, HttpServesNginxWhileTheFileKeepsItsRulesThroughAnAPISave) {
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx is not installed";
  testing::Nginx nginx;
  // The file's own rules, which the run must neither serve nor overwrite.
  const std::string stored = writeCanonical(
      edgeConfig(R"("key":"account-key","hostname":"t.fake.test","https":[{"domain":"kept.example.test",)"
                 R"("destination":"127.0.0.1","port":9}],"ports":[{"port":7001,"destination":"127.0.0.1","dstPort":9}])"));
  auto p = quick({"http", std::to_string(nginx.httpPort()), "--redirect=false"});
  const wirlet::HttpServiceRule expected{
      .Domain = "t.fake.test", .Secure = true, .Destination = "127.0.0.1", .Port = nginx.httpPort()};
  TableRecords running;
  running.emplace<httpRecord>(std::make_shared<const wirlet::HttpServiceRule>(expected));
  ASSERT_TRUE(p->waitForOutput("Running HTTP services:\n" + running.String() + "\n")) << p->out();
  EXPECT_TRUE(p->out().ends_with(kBanner + "Connected to " + edgeHost + "...\n\n" + "Running HTTP services:\n" +
                                 running.String() + "\n"))
      << p->out();
  EXPECT_EQ(relayedHttp(), std::vector<wirlet::HttpServiceRule>{expected});

  const std::string reply =
      visit(flowOf("t.fake.test", 80), "GET /healthz HTTP/1.1\r\nHost: t.fake.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok\n")) << reply;

  // A rule added through the management API meanwhile is taken, and saved
  // with the file's rules, not the run's.
  platform::http::Client api({.insecure = true});
  auto added = api.sendJson("POST", std::string(kApiBase) + "/traffic/create",
                            R"({"https":[{"domain":"api.example.test","destination":"127.0.0.1","port":9}]})");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_NE(added->body.find("added traffic rule"), std::string::npos) << added->body;
  EXPECT_EQ(readFile(config()), stored);

  EXPECT_EQ(interrupt(*p), kTunShutdown);
  EXPECT_EQ(readFile(config()), stored);
}

TEST_F(QuickCli, HttpServesAFolderAloneWithItsErrorDocument) {
  const std::string site = home.file("site");
  std::filesystem::create_directories(site);
  writeFile(site + "/index.html", "home page\n");
  writeFile(site + "/404.html", "custom not found\n");
  writeFile(config(), managed());
  // A destination without a port is dropped: the folder is served alone.
  auto p = quick({"http", "--webroot", site, "--default-doc", "/404.html", "--redirect=false"});
  ASSERT_TRUE(waitForTable(*p, "Running HTTP services:\n")) << p->out();
  const auto rules = relayedHttp();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].WebRoot, site);
  EXPECT_EQ(rules[0].Destination, "");
  EXPECT_EQ(rules[0].DefaultDoc, "/404.html");

  const auto get = [&](const std::string& path) {
    return visit(flowOf("t.fake.test", 80),
                 "GET " + path + " HTTP/1.1\r\nHost: t.fake.test\r\nConnection: close\r\n\r\n");
  };
  const std::string index = get("/");
  EXPECT_TRUE(index.ends_with("\r\n\r\nhome page\n")) << index;
  const std::string missing = get("/missing.html");
  EXPECT_TRUE(missing.ends_with("\r\n\r\ncustom not found\n")) << missing;
  EXPECT_EQ(interrupt(*p), kTunShutdown);
}

TEST_F(QuickCli, TheExecChildEndsWithAnInterruptAndWithAUsedUpReconnectBudget) {
  writeFile(config(), managed());
  auto p = quick({"http", "8080", "--exec", "sleep 300"});
  ASSERT_TRUE(waitForTable(*p, "Running HTTP services:\n")) << p->out();
  const pid_t pid = child(p->out());
  EXPECT_TRUE(p->out().starts_with("Created child process 'sleep 300' with PID (" + std::to_string(pid) + ")\n\n" +
                                   kBanner))
      << p->out();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processGone(pid));
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/cmdline"), std::string("sleep\0" "300\0", 10));
  EXPECT_EQ(interrupt(*p), kTunShutdown);
  EXPECT_TRUE(endsSoon(pid));

  // The reconnect attempts run out: the run ends, and so does its child.
  onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "key refused"; });
  writeFile(config(), edgeConfig(R"("unmanaged":true,"hostname":"t.self.test","reconnection":{"interval":1,"attempts":1})"));
  CliResult r = runQuick({"http", "8080", "--exec", "sleep 300"});
  const pid_t second = child(r.out);
  EXPECT_EQ(r.status, 0);
  // The loop's shutdown may print its notice on either side of the end.
  const auto at = r.out.find("Reconnection attempts exhausted, terminating...\n\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kStopped, at), std::string::npos) << r.out;
  ASSERT_GT(second, 0);
  EXPECT_TRUE(endsSoon(second));
}

TEST_F(QuickCli, TcpAllocatesAPortSavesItAndForwardsItToTheEchoServer) {
  testing::EchoServer echo(ProcessLoop().executor());
  writeFile(config(), managed());
  const std::string marker = home.file("started");
  auto p = quick({"tcp", "--exec", "touch " + marker, std::to_string(echo.port())});
  ASSERT_TRUE(waitForTable(*p, "Running TCP services:\n")) << p->out();

  // The allocation is saved as a rule without destination.
  Configuration saved;
  ASSERT_TRUE(DecodeFile(config(), saved).has_value());
  ASSERT_EQ(saved.Ports.size(), 1u);
  const int port = saved.Ports[0]->Port;
  EXPECT_GT(port, 0);
  EXPECT_EQ(saved.Ports[0]->Destination, "");
  EXPECT_EQ(saved.Ports[0]->DstPort, 0);

  const HostAddresses addr = lookupAddresses(edgeHost);
  const std::string endpoints = "Endpoints:\n  Hostname: t.fake.test\n  Server: " + edgeHost + "\n  IPv4: " + addr.v4 +
                                "\n  IPv6: " + addr.v6 + "\n\n";
  EXPECT_TRUE(p->out().starts_with("Allocated port " + std::to_string(port) + " to forward traffic\n\n" + kBanner +
                                   endpoints))
      << p->out();
  EXPECT_EQ(visit(flowOf("", port), "ping"), "ping[open]");

  EXPECT_EQ(interrupt(*p), kTunShutdown);
  // --exec is not read by tcp.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(p->out().find("Created child process"), std::string::npos);
  // The run's rule was not stored.
  Configuration after;
  ASSERT_TRUE(DecodeFile(config(), after).has_value());
  ASSERT_EQ(after.Ports.size(), 1u);
  EXPECT_EQ(*after.Ports[0], *saved.Ports[0]);
}

TEST_F(QuickCli, InspectMakesAndRemovesItsFoldersAndAsksForCertificatesWhenSelfHosted) {
  struct Case {
    const char* name;
    std::string config;
    bool useLetsEnc;
  };
  const std::vector<Case> cases = {
      {"self-hosted", edgeConfig(R"("unmanaged":true,"hostname":"t.self.test")"), true},
      {"managed", managed(), false},
  };
  const std::string folder = home.file("inspector");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.config);
    onEdge([](fakes::FakeEdge& e) { e.requests.clear(); });
    auto p = quick({"inspect", "8080"});
    ASSERT_TRUE(waitForTable(*p, "Running HTTP services:\n")) << p->out();
    EXPECT_EQ(p->out().find(kBanner), std::string::npos) << "no banner: " << p->out();
    for (const char* sub : {"requests", "response", "assets"}) {
      EXPECT_TRUE(std::filesystem::is_directory(folder + "/" + sub)) << sub;
    }
    const auto rules = relayedHttp();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_TRUE(rules[0].Inspect);
    EXPECT_EQ(rules[0].UseLetsEnc, c.useLetsEnc);
    EXPECT_EQ(rules[0].Port, 8080);

    EXPECT_EQ(interrupt(*p), std::string("\nShutting down client gracefully...\n") + kTunShutdown);
    for (const char* sub : {"requests", "response", "assets"}) {
      EXPECT_FALSE(std::filesystem::exists(folder + "/" + sub)) << sub;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
}

}  // namespace
}  // namespace qrytide::commands
