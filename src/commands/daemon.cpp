// `daemon` runs the client always on: it prepares a configuration in the
// user's home folder when there is none, serves the management API and the
// web dashboard on one HTTPS server, and starts the tunnel only once the
// configuration is complete (otherwise the dashboard completes it and starts
// the tunnel there). Only the signal watcher (status 0) or a piece that fails
// to start (status 1) ends it.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/profile.h"
#include "commands/runner.h"
#include "commands/runner_impl.h"
#include "commands/server.h"
#include "commands/setup.h"
#include "commands/signals.h"
#include "commands/table.h"
#include "modules/dashboard/dashboard.h"
#include "modules/inspector/inspector.h"
#include "modules/trace/trace.h"
#include "platform/output.h"
#include "qrytide/config_file.h"

namespace qrytide::commands {

using platform::print;
using platform::Task;

namespace {

using detail::OnFailure;

// How long the main thread sleeps at a time once everything is wired.
constexpr auto kIdleStep = std::chrono::seconds(60);

// The process's one dashboard, made by startTunDaemon; it lives on the loop.
std::mutex gMu;
std::shared_ptr<dashboard::Dashboard> gDashboard;

std::shared_ptr<dashboard::Dashboard> activeDashboard() {
  std::lock_guard lock(gMu);
  return gDashboard;
}

void printEndpoints(const std::string& address, int port) {
  const std::string base = fmt::format("https://{}:{}", address, port);
  TableRecords rows;
  rows.emplace<endpoint>("Dashboard", base, "Web user interface for managing the tunnel");
  rows.emplace<endpoint>("Client API", base + "/api/client/v1.0", "API for managing the tunnel, see: " + ClientAPIGuide);
  print("Endpoints:\n");
  rows.Print();
  print("\n");
}

// Step 9: the dashboard on the management API's server.
platform::Status startDashboard(detail::Run& run, const std::shared_ptr<service::Tunnel>& tun) {
  auto d = std::make_shared<dashboard::Dashboard>(ProcessLoop().executor());
  d->Tun = tun;
  d->TunResolver = tun->GetTunResolver();
  d->APIResolver = run.api->LocalResolver();
  // The setup and domain pages need what only the command line knows.
  d->HomeDir = HomeDir().value_or("");
  d->TunnelDomains = TunnelDomains();
  {
    std::lock_guard lock(gMu);
    gDashboard = d;
  }
  platform::Status st = d->Init(run.config);
  if (!st) {
    detail::logFailure("could not initialize dashboard", st);
    return st;
  }
  st = d->Start();
  detail::logFailure("could not start dashboard", st);
  return st;
}

// Steps 2 and 4 to 11 of startTunDaemon, as one task on the loop: every
// piece that fails ends the wiring with its error.
Task<platform::Status> wire(std::shared_ptr<detail::Run> run) {
  QRY_CO_TRY(auto tun, co_await detail::initTunnel(*run));
  printEndpoints(run->settings.apiAddress, run->settings.apiPort);
  // The daemon outlives used-up reconnect attempts: the dashboard or the API
  // starts the tunnel again.
  detail::registerCallbacks(run, *tun, false);
  QRY_CO_CHECK(co_await detail::startLocalServices(*run, tun, OnFailure::stop));
  QRY_CO_CHECK(detail::startAPI(*run, tun, OnFailure::stop));
  QRY_CO_CHECK(startDashboard(*run, tun));
  detail::registerAPICallbacks(run, *tun);
  if (run->config->IsValid()) {
    auto st = tun->Start();
    detail::logFailure("could not start tunnel", st);
    QRY_CO_CHECK(st);
  }
  co_return platform::ok();
}

// Marks the dashboard stopped, on the loop; its error is printed.
void shutdownDashboard() {
  auto d = activeDashboard();
  if (!d) return;
  auto st = ProcessLoop().run([](std::shared_ptr<dashboard::Dashboard> d) -> Task<platform::Status> {
    co_return d->Shutdown();
  }(std::move(d)));
  if (!st) print("Error: {}\n", st.error().message());
}

// The interrupt: the notice, the dashboard marked stopped, the tunnel's
// shutdown, the profile's end, the pause, then the latch.
void shutdownOnSignal() {
  shutdownTunnelOnSignal({.before =
                              [] {
                                print("\nShutting down client gracefully...\n");
                                shutdownDashboard();
                              },
                          .after =
                              [] {
                                if (Opts().profile) stopProfile();
                              },
                          .release = SignalSteps::Release::afterPause});
}

// Prepares the configuration file of a first run: the home folder's unless a
// path is known, with the running version (folder 0700, file 0600).
platform::Status initConfigInUserDir() {
  auto home = HomeDir();
  if (!home) return platform::fail("could not find the current user's home folder");
  auto& o = Opts();
  if (o.config.empty()) o.config = homeConfigPath(*home);
  QRY_CHECK(checkDirToConfig(o.config));
  Configuration& config = DefaultConfig();
  config.Version = ClientVersion;
  config.ConfigPath = o.config;
  config.DirPath = ConfigDirOf(o.config);
  return EncodePrettyFile(o.config, config);
}

// Wires the service runtime and the dashboard; an error when a piece cannot
// be started, otherwise it waits until the watcher releases the run.
platform::Status startTunDaemon() {
  const auto& o = Opts();
  Configuration& config = DefaultConfig();
  // The edge server's login reports that this run serves the dashboard.
  config.Dashboard = true;
  auto run = detail::newRun({.apiAddress = o.apiAddress, .apiPort = o.apiPort});
  QRY_CHECK(ProcessLoop().run(wire(run)));
  run->done->wait();
  return platform::ok();
}

[[noreturn]] void failStartup(const platform::Error& error) {
  print("{}\n", error.message());
  platform::exit_process(1);
}

void startDaemon(Command&, const Args&) {
  auto& o = Opts();
  Configuration& config = DefaultConfig();
  initTraceIn(".", trace::kDebug);
  if (o.profile) startProfile();

  if (!config.IsValid()) {
    if (initAutoConf()) {
      // Without a file the registration goes to the home folder's, where the
      // preparation below saves it too, instead of asking for a path.
      if (auto home = HomeDir(); home && o.config.empty()) o.config = homeConfigPath(*home);
      if (auto st = autoConfigureTun(); !st) trace::Error(st.error());
    }
    if (auto st = initConfigInUserDir(); !st) {
      trace::Error(st.error());
      platform::exit_process(1);
    }
  }

  initTraceIn(config.DirPath, o.trace);
  (void)inspector::Init();
  watchSignals(shutdownOnSignal);
  takeGuard();

  if (auto st = startTunDaemon(); !st) failStartup(st.error());
  for (;;) std::this_thread::sleep_for(kIdleStep);
}

// The bootstrap with the service connection, then the daemon. When no file
// was found anywhere the bootstrap stops at its load step; the daemon then
// runs all the same, and still hands the outbound settings to the service
// runtime, so that a proxy asked for is used from the first run on.
void runDaemon(Command& cmd, const Args& args) {
  initCommands(startDaemon, true)(cmd, args);
  if (!Opts().config.empty()) return;
  applyOutboundSettings();
  startDaemon(cmd, args);
}

}  // namespace

void InitDaemonCmds() {
  auto& o = Opts();
  MakeTopLevel("daemon", "Run the quarrytide client as an always-on daemon")
      .Flag("--profile", o.profile, false, "enable cpu & memory profiling")
      .Flag("--trace", o.trace, trace::kDefaultLevel, "trace/debug logging level")
      .Flag("--dashboard-address", o.apiAddress, "127.0.0.1", "address dashboard binds to")
      .PortFlag("--dashboard-port", o.apiPort, 4100, "dashboard listening port")
      .Run(runDaemon);
}

}  // namespace qrytide::commands
