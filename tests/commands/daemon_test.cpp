// `daemon` as the built program runs it against the fake edge and the fake
// service: the first run in an empty home folder, the unattended
// registration through a SOCKS proxy (dante), a complete configuration, the
// pieces that fail to start and the signal's way out.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "commands/files.h"
#include "platform/http/client.h"
#include "qrytide/config.h"
#include "support/dante.h"
#include "support/dashboard_browser.h"
#include "support/peer_process.h"
#include "support/runner_cli.h"

namespace qrytide::commands {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::CliRun;
using testing::readFile;
using testing::writeFile;

// Starts with a line break of its own, so the exact comparisons of the exit output have to begin
// right where the earlier output stopped.
constexpr const char* kShutdownNotice = "\nShutting down client gracefully...\n";

// The endpoints table for a five-digit dashboard port (the kernel's
// ephemeral range), which replaces PPPPP.
constexpr const char* kEndpoints =
    "Endpoints:\n"
    "+---------------------------------------------------------------------------------------------------------------------------------------+\n"
    "| Name         | URL                                       | Description                                                                |\n"
    "+---------------------------------------------------------------------------------------------------------------------------------------+\n"
    "| Dashboard    | https://127.0.0.1:PPPPP                   | Web user interface for managing the tunnel                                 |\n"
    "+---------------------------------------------------------------------------------------------------------------------------------------+\n"
    "| Client API   | https://127.0.0.1:PPPPP/api/client/v1.0   | API for managing the tunnel, see: https://docs.quarrytide.com/client/api   |\n"
    "+---------------------------------------------------------------------------------------------------------------------------------------+\n"
    "\n";

// Fixture for running `daemon` against the fake edge and service. The port in dashboardPort links
// its helpers: daemonRun passes it to the process, endpoints puts it in the expected table, and
// get and redirectOf call it. A test therefore sets another port before it builds the run.
class DaemonCli : public testing::RunnerCli {
 protected:
  // A daemon on the test's dashboard port, in a working folder apart from
  // the home folder; without --config unless the test adds it.
  CliRun daemonRun(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"daemon", "--dashboard-port", std::to_string(dashboardPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = cli(std::move(args));
    // Being apart from the home folder, it lets a test tell a log written in the working folder
    // from one written beside the configuration.
    run.cwd = work.str();
    run.env["QRYTIDE_SERVICE_ENDPOINT"] = svc.baseURL();
    // A loopback address keeps certificate requests on this machine instead of sending them to a
    // public ACME service.
    run.env["QRYTIDE_ACME_DIRECTORIES"] = "https://127.0.0.1:1/directory";
    run.env["QRYTIDE_PUBLIC_DNS"] = dns_->server();
    return run;
  }
  std::string endpoints() const {
    std::string table = kEndpoints;
    const std::string port = std::to_string(dashboardPort);
    // The placeholder has five characters and the table's columns are drawn for that width. A
    // shorter port would shift the borders and the comparison would fail for no good reason.
    EXPECT_EQ(port.size(), 5u);
    // Replaces each placeholder in turn; the port consists of digits, so a replacement never
    // creates a new match and the loop ends.
    for (auto at = table.find("PPPPP"); at != std::string::npos; at = table.find("PPPPP")) table.replace(at, 5, port);
    return table;
  }
  // Status and body of a GET on the daemon's HTTPS server.
  std::string get(const std::string& path) {
    platform::http::Client client({.insecure = true});
    auto r = client.get("https://127.0.0.1:" + std::to_string(dashboardPort) + path);
    // A failed request becomes a text starting with "error: ", so callers can test for "200 "
    // without handling failures separately, and a poll can simply try again.
    return r ? std::to_string(r->status) + " " + r->body : "error: " + r.error().message();
  }
  // Where the dashboard sends a browser from the path: "302 /config/".
  std::string redirectOf(const std::string& path) {
    // Following no redirects makes the client return the 302 itself, whose Location is what the
    // caller wants to see.
    platform::http::Client client({.insecure = true, .maxRedirects = 0});
    auto r = client.get("https://127.0.0.1:" + std::to_string(dashboardPort) + path);
    return r ? std::to_string(r->status) + " " + std::string(r->header.get("Location")) : "error: " + r.error().message();
  }
  // Whether the server answers, soon: the table is printed before it listens.
  bool served() {
    return testing::waitUntil([&] { return get("/api/client/v1.0/info").starts_with("200 "); });
  }
  // Ends the run with an interrupt: what it printed from `from` on.
  std::string interrupt(CliProcess& p, std::size_t from) {
    // Callers pass the output's size as `from`. It is taken before this call sends the signal, so
    // the returned text is what came out on the way to the exit.
    p.signal(SIGINT);
    CliResult r = p.wait();
    EXPECT_FALSE(r.timedOut);
    // An interrupt is a normal end: the status must be 0 even when the tunnel never started and
    // the output names an error.
    EXPECT_EQ(r.status, 0);
    return r.out.substr(from);
  }
  std::string homeConfig() const { return home.file(".qrytide/config.json"); }
  bool loggedIn() {
    for (const auto& p : paths()) {
      if (p == "/api/v1.0/auth") return true;
    }
    return false;
  }
  // The first login's request.
  std::optional<wirlet::AuthRequest> login() {
    std::optional<wirlet::AuthRequest> out;
    onEdge([&](fakes::FakeEdge& e) {
      for (const auto& r : e.requests) {
        // Testing `!out` keeps the first match, so later logins, such as those of a reconnection,
        // do not replace it.
        if (r.path == "/api/v1.0/auth" && !out) out = platform::json::decodeAs<wirlet::AuthRequest>(r.body).value();
      }
    });
    return out;
  }

  testing::TempDir work;
  // Chosen once for each test, so the process and the helpers agree on it. The last test
  // overwrites it for each case.
  int dashboardPort = testing::freePort();
};

TEST_F(DaemonCli, AFirstRunPreparesTheHomeFileAndServesTheAPIWithoutStartingTheTunnel) {
  // No --config is passed, which is why the path in the expected output is empty and the file
  // appears in the home folder.
  CliProcess p(daemonRun());
  ASSERT_TRUE(p.waitForOutput(endpoints())) << p.out();
  // The bootstrap found no file and stopped at its load step.
  EXPECT_EQ(p.out(), "Using path '' for configuration:\n\nError: open : no such file or directory\n" + endpoints());
  // The running version, and the guard's port that its save added.
  Configuration saved;
  ASSERT_TRUE(DecodeFile(homeConfig(), saved).has_value());
  // Guards the access to the port. The port differs from run to run, so it is read back and put
  // into the expected text, while the rest of the file is still compared exactly.
  ASSERT_TRUE(saved.Monitor.has_value());
  EXPECT_EQ(readFile(homeConfig()),
            testing::prettyObject({"\"version\": \"v1.2.0\"",
                                   "\"monitor\": {\n\t\t\"port\": " + std::to_string(saved.Monitor->Port) + "\n\t}"}));
  // The file holds the account's keys later on, so it is readable and writable by its owner alone,
  // and the folder is closed to others.
  EXPECT_EQ(testing::fileMode(homeConfig()), 0600);
  EXPECT_EQ(testing::fileMode(home.file(".qrytide")), 0700);
  // Logs in the working folder first, then in the configuration's.
  EXPECT_GE(testing::fileMode(work.file("trace.log")), 0);
  EXPECT_GE(testing::fileMode(home.file(".qrytide/trace.log")), 0);

  ASSERT_TRUE(served());
  const std::string info = get("/api/client/v1.0/info");
  EXPECT_NE(info.find("\"isTunConnected\":false"), std::string::npos) << info;
  // The dashboard shares the server and sends a browser to the setup pages.
  EXPECT_EQ(redirectOf("/"), "302 /config/");
  const std::string setUp = get("/config/");
  EXPECT_TRUE(setUp.starts_with("200 ")) << setUp;
  // The daemon has been serving by now, so a login by itself would have had its chance to reach
  // the edge.
  EXPECT_FALSE(loggedIn());

  EXPECT_EQ(interrupt(p, p.out().size()), std::string(kShutdownNotice) + "Error: tunnel is not in started state\n");
}

TEST_F(DaemonCli, AFirstRunLeadsABrowserFromTheHomePageToTheSetUp) {
  // Skips with the reason where the machine lacks what the browser run needs, so the other tests
  // still count there.
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  CliProcess p(daemonRun());
  ASSERT_TRUE(p.waitForOutput(endpoints())) << p.out();
  ASSERT_TRUE(served());
  auto run = testing::runDashboardBrowser("https://127.0.0.1:" + std::to_string(dashboardPort), "", {"setup"});
  ASSERT_TRUE(run.ran) << run.output;
  const auto& seen = run.cases["setup"];
  ASSERT_TRUE(seen["ok"].get<bool>()) << seen.dump() << "\nthe daemon printed:\n" << p.out();
  EXPECT_EQ(seen["path"], "/config/") << seen.dump();
  interrupt(p, p.out().size());
}

TEST_F(DaemonCli, ABrowserSetsATunnelUpByEachRoadOfTheWizardAndTerminatesIt) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  svc.setLogin("user@example.test", "service-password");
  svc.setToken("auth-token");
  svc.setAccountKey("fake-api-key");
  svc.setPendingPolls(2);
  quarrytide::Server full, open;
  full.Region = "full";
  // At 3 of 3 this server has no room, so its region must be missing from the wizard's list, which
  // is checked to hold "eu" alone.
  full.NumTunnels = full.MaxTunnels = 3;
  open.Region = "eu";
  svc.setServers({full, open});
  svc.setJoin(edgeHost, "tunnel-key");
  std::string ca;
  // The path is read inside onEdge, like the edge's other state, and copied out because the
  // environment needs it before the process starts.
  onEdge([&](fakes::FakeEdge& e) { ca = e.caFile(); });
  CliRun run = daemonRun();
  // The self-hosted registration checks the edge's certificate.
  run.env["SSL_CERT_FILE"] = ca;
  // Seven roads in one browser run take about a minute on a loaded machine:
  // the daemon must outlive them (the default limit is a minute).
  run.limit = std::chrono::minutes(4);
  CliProcess p(std::move(run));
  ASSERT_TRUE(p.waitForOutput(endpoints())) << p.out();
  ASSERT_TRUE(served());

  // One set of values for all roads. The imported text carries its own key, "imported-key", so
  // that its result can be told from a sign-in, which yields "fake-api-key".
  const nlohmann::json params = {
      {"email", "user@example.test"}, {"password", "service-password"}, {"token", "auth-token"},
      {"region", "eu"}, {"dashPassword", "dash password"}, {"edgeHost", edgeHost},
      {"registration", "register-token"},
      {"importJSON", R"({"key":"imported-key","hostname":"imported.example","serverKey":"tunnel-key","serverHost":")" +
                         edgeHost + "\"}"}};
  // One road: its cases in one browser, then the file it left.
  auto road = [&](std::vector<std::string> cases) {
    // Runs against the same daemon each time, so what one road saved is the starting point of the
    // next. The file is read while the daemon is still running.
    auto r = testing::runDashboardBrowser("https://127.0.0.1:" + std::to_string(dashboardPort), "", cases, params);
    EXPECT_TRUE(r.ran) << r.output;
    for (const auto& [name, seen] : r.cases) EXPECT_TRUE(seen["ok"].get<bool>()) << name << ": " << seen.dump();
    Configuration saved;
    EXPECT_TRUE(DecodeFile(homeConfig(), saved).has_value()) << readFile(homeConfig());
    return std::pair{r, saved};
  };

  // The order of the roads matters. The set-up pages need a daemon without a valid configuration,
  // so "terminate" follows each road that completes one. The road without a region leaves the
  // configuration invalid, and the import can follow it directly.
  auto [login, afterLogin] = road({"wizardLogin"});
  EXPECT_EQ(login.cases["wizardLogin"]["paths"], nlohmann::json::array({"/config/region", "/config/auth", "/login"}));
  EXPECT_EQ(login.cases["wizardLogin"]["regions"], nlohmann::json::array({"eu"}));
  EXPECT_EQ(login.cases["wizardLogin"]["overview"], true);
  EXPECT_EQ(afterLogin.Key, "fake-api-key");
  EXPECT_EQ(afterLogin.ServerKey, "tunnel-key");
  EXPECT_TRUE(RequiresAuth(afterLogin.Auth));

  auto [ended, afterTerminate] = road({"terminate"});
  EXPECT_EQ(ended.cases["terminate"]["heading"], "Configure Tunnel");
  // Both the tunnel and the dashboard's login must be gone, or the next road would meet a sign-in
  // page or the overview instead of the wizard.
  EXPECT_FALSE(afterTerminate.IsValid());
  EXPECT_FALSE(afterTerminate.Auth);

  auto [sso, afterSSO] = road({"wizardSSO"});
  auto statuses = sso.cases["wizardSSO"]["statuses"];
  // The page shows several statuses one after another, so the success text is looked for anywhere
  // in the list.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Authentication successful!"), statuses.end())
      << statuses.dump();
  EXPECT_TRUE(sso.cases["wizardSSO"]["link"].get<std::string>().starts_with("https://fake.test/ident/"));
  EXPECT_TRUE(afterSSO.IsValid());

  road({"terminate"});
  auto [token, afterToken] = road({"wizardTokenRegion"});
  EXPECT_EQ(token.cases["wizardTokenRegion"]["overview"], true);
  EXPECT_TRUE(afterToken.IsValid());

  road({"terminate"});
  // The sign-in by token now names no region. The key is saved but no server is joined, so the
  // file has a key and is still not valid.
  svc.setSignIn({.region = ""});
  auto [noRegion, afterNoRegion] = road({"wizardTokenNoRegion"});
  EXPECT_EQ(noRegion.cases["wizardTokenNoRegion"]["heading"], "Configure Tunnel");
  EXPECT_FALSE(afterNoRegion.IsValid());
  EXPECT_EQ(afterNoRegion.Key, "fake-api-key");

  auto [imported, afterImport] = road({"wizardImport"});
  EXPECT_EQ(imported.cases["wizardImport"]["label"], "X.JSON");
  EXPECT_EQ(afterImport.Key, "imported-key");
  EXPECT_TRUE(RequiresAuth(afterImport.Auth));

  road({"terminate"});
  auto [selfHosted, afterRegistration] = road({"wizardSelfHosted"});
  EXPECT_EQ(selfHosted.cases["wizardSelfHosted"]["overview"], true);
  // This road registers with the edge itself rather than through the service, which marks the
  // configuration as unmanaged and makes the edge its server.
  EXPECT_TRUE(afterRegistration.Unmanaged);
  EXPECT_EQ(afterRegistration.ServerHost, edgeHost);
  interrupt(p, p.out().size());
}

TEST_F(DaemonCli, AFirstRunWithTheRegistrationVariablesRegistersAndConnectsThroughTheProxy) {
  // The proxy demands a password, so the connection below also shows that --socks5-auth was used.
  testing::Dante dante(/*requirePassword=*/true);
  // A recognisable key from the edge: finding "key-" as the saved server key shows that the value
  // came out of the registration.
  onEdge([](fakes::FakeEdge& e) { e.script.key = "key-"; });
  CliRun run = daemonRun({"--socks5", dante.address(), "--socks5-auth",
                          std::string(testing::Dante::kUser) + ":" + testing::Dante::kPassword});
  // These three variables replace the wizard. The edge's host ends up as the server host and
  // TUNNEL_HOSTNAME as the tunnel's hostname in the saved file.
  run.env["WIRLET_HOSTNAME"] = edgeHost;
  run.env["REGISTRATION_TOKEN"] = "register-token";
  run.env["TUNNEL_HOSTNAME"] = "reg.edge.test";
  CliProcess p(std::move(run));
  const std::string connected = "Connected to " + edgeHost + "...\n\n";
  // Waiting for the connection, not just for the table, means that the registration is over and
  // saved before the file is read.
  ASSERT_TRUE(p.waitForOutput(connected)) << p.out();
  EXPECT_NE(p.out().find(endpoints()), std::string::npos) << p.out();

  Configuration saved;
  ASSERT_TRUE(DecodeFile(homeConfig(), saved).has_value()) << readFile(homeConfig());
  EXPECT_TRUE(saved.Unmanaged);
  EXPECT_EQ(saved.ServerHost, edgeHost);
  EXPECT_EQ(saved.ServerKey, "key-");
  EXPECT_EQ(saved.Hostname, "reg.edge.test");
  EXPECT_EQ(testing::fileMode(homeConfig()), 0600);
  // The edge session went through the proxy (which asked for the password).
  EXPECT_NE(dante.log().find("127.0.0.1." + std::to_string(edge->port())), std::string::npos) << dante.log();

  // A connected tunnel is shut down in order, so its shutdown text takes the place of the "not in
  // started state" error seen when nothing was running.
  EXPECT_TRUE(interrupt(p, p.out().size()).starts_with(std::string(kShutdownNotice) + testing::kTunShutdown));
}

TEST_F(DaemonCli, AFailedRegistrationIsLoggedInTheWorkingFolderAndTheDaemonServesOn) {
  CliRun run = daemonRun();
  run.env["WIRLET_HOSTNAME"] = edgeHost;
  run.env["REGISTRATION_TOKEN"] = "wrong-token";
  CliProcess p(std::move(run));
  ASSERT_TRUE(p.waitForOutput(endpoints())) << p.out();
  // Read without waiting: the registration is tried, and its failure logged, before the table is
  // printed.
  EXPECT_NE(readFile(work.file("trace.log")).find("invalid token"), std::string::npos) << readFile(work.file("trace.log"));
  EXPECT_TRUE(served());
  EXPECT_EQ(interrupt(p, p.out().size()), std::string(kShutdownNotice) + "Error: tunnel is not in started state\n");
}

TEST_F(DaemonCli, ACompleteConfigurationConnectsAndTheServerAnswersUntilTheExit) {
  // With a usable file in place the output starts directly with the table. There is no notice
  // about a missing configuration before it.
  writeFile(config(), edgeConfig(R"("unmanaged":true)"));
  CliProcess p(daemonRun({"--config", config()}));
  const std::string connected = "Connected to " + edgeHost + "...\n\n";
  ASSERT_TRUE(p.waitForOutput(connected)) << p.out();
  EXPECT_TRUE(p.out().starts_with(endpoints() + connected)) << p.out();
  auto auth = login();
  ASSERT_TRUE(auth.has_value());
  // The login tells the edge that this client serves a dashboard.
  EXPECT_TRUE(auth->Dashboard);
  EXPECT_TRUE(testing::waitUntil([&] { return get("/api/client/v1.0/info").find("\"isTunConnected\":true") != std::string::npos; }));
  // The dashboard's overview shows the tunnel online: its switch is on.
  EXPECT_TRUE(testing::waitUntil([&] { return get("/").find("class=\"switch is-rounded is-success\" checked>") != std::string::npos; }))
      << get("/");

  // Remembered before the signal, so the shutdown text is searched for in new output and the final
  // comparison covers the exit alone.
  const std::size_t before = p.out().size();
  // Sent directly and not through `interrupt`, which waits for the exit: this test has to make a
  // request between the tunnel's shutdown and the end of the process.
  p.signal(SIGINT);
  ASSERT_TRUE(p.waitForOutput(testing::kTunShutdown, std::chrono::seconds(10), before)) << p.out();
  // The two-second pause: still served.
  EXPECT_TRUE(get("/api/client/v1.0/info").starts_with("200 "));
  CliResult r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(before), std::string(kShutdownNotice) + testing::kTunShutdown);
}

// Unlike start, the daemon outlives a used-up reconnect budget: the tunnel
// stops, the dashboard and the API serve on and can start it again.
TEST_F(DaemonCli, AUsedUpReconnectBudgetStopsTheTunnelNotTheDaemon) {
  // The edge refuses each login, so no attempt can succeed and the budget is sure to run out.
  onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "key refused"; });
  // One attempt after an interval of 1 keeps the wait for the used-up budget short.
  writeFile(config(), edgeConfig(R"("unmanaged":true,"reconnection":{"interval":1,"attempts":1})"));
  CliProcess p(daemonRun({"--config", config()}));
  // No signal has been sent yet, so this shutdown text comes from the tunnel stopping by itself.
  ASSERT_TRUE(p.waitForOutput(testing::kTunShutdown)) << p.out();
  EXPECT_TRUE(served());
  EXPECT_EQ(p.out().find("Reconnection attempts exhausted"), std::string::npos) << p.out();
  // The tunnel has already stopped, so the exit reports the same error as a daemon whose tunnel
  // was never started.
  EXPECT_EQ(interrupt(p, p.out().size()), std::string(kShutdownNotice) + "Error: tunnel is not in started state\n");
}

TEST_F(DaemonCli, APieceThatCannotStartEndsTheDaemonWithItsError) {
  boost::asio::io_context ctx;
  // Port 0 lets the kernel choose a free one. The constructor binds and listens, which holds the
  // port until the test ends; the context need not run for that.
  boost::asio::ip::tcp::acceptor taken(ctx, {boost::asio::ip::address_v4::loopback(), 0});
  const int takenPort = taken.local_endpoint().port();
  struct Case {
    const char* name;
    std::string config;
    // The gateway's case gets a free dashboard port, so that the gateway is the one piece that
    // collides.
    int dashboardPort;
  };
  const std::vector<Case> cases = {
      {"the dashboard port", edgeConfig(R"("unmanaged":true)"), takenPort},
      {"the gateway's port",
       edgeConfig(R"("unmanaged":true,"gateway":{"http":)" + std::to_string(takenPort) + "}"), testing::freePort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.config);
    // daemonRun reads the member when it is called, so the port has to be set before the run is
    // built.
    dashboardPort = c.dashboardPort;
    CliResult r = testing::runCli(daemonRun({"--config", config()}));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    // Both pieces end with the system's text for an occupied port. The ending alone is compared,
    // because what comes before it depends on the piece that failed.
    EXPECT_TRUE(r.out.ends_with("address already in use\n")) << r.out;
  }
}

}  // namespace
}  // namespace qrytide::commands
