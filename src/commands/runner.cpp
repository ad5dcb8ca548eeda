/*
 * Runs a tunnel from start to exit. startTunnel makes a Run, has wire set it up as a task on the
 * process loop (tunnel, callbacks, local services, client API, monitors) and then blocks on the
 * run's latch. The latch is released by a callback once reconnecting is given up, or by
 * shutdownTunnelOnSignal, which reaches tunnel and latch through two mutex-guarded pointers. The
 * print functions turn the server's reply and the configuration into tables when the tunnel
 * reports its setup.
 */
#include "commands/runner.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <thread>
#include <type_traits>
#include <variant>

#include "commands/commands.h"
#include "commands/runner_impl.h"
#include "commands/server.h"
#include "modules/acme/acme.h"
#include "modules/process/guard.h"
#include "modules/release/release.h"
#include "modules/service/conn_monitor.h"
#include "modules/service/gateway.h"
#include "modules/service/net_monitor.h"
#include "modules/service/port_mapper.h"
#include "modules/service/socks.h"
#include "modules/trace/trace.h"
#include "platform/output.h"

namespace qrytide::commands {

using platform::print;
using platform::Task;

namespace {

// Between the watcher's shutdown and the end of the process.
constexpr auto kExitPause = std::chrono::seconds(2);
constexpr std::size_t kBannerWidth = 60;

constexpr std::string_view kCertAvailable = "Available";
constexpr std::string_view kCertPending = "--";

// Guards the two process-wide pointers; the objects behind them are the
// loop's (the tunnel) or thread-safe (the latch).
std::mutex gMu;
std::shared_ptr<RunnerDone> gDone;
std::shared_ptr<service::Tunnel> gTunnel;

// The process's service tunnel, made on first use (on the loop).
std::shared_ptr<service::Tunnel> processTunnel(platform::Executor ex) {
  // ex matters on the first call alone; later calls get the existing tunnel and their executor is
  // dropped.
  std::lock_guard lock(gMu);
  if (!gTunnel) gTunnel = std::make_shared<service::Tunnel>(std::move(ex));
  return gTunnel;
}

// Makes the run's latch the one currentRunnerDone finds.
void publishRunnerDone(std::shared_ptr<RunnerDone> done) {
  std::lock_guard lock(gMu);
  gDone = std::move(done);
}

using detail::OnFailure;
using detail::Run;

void reportRelaySetup(Run& run, const service::TunEventPayload& value) {
  if (const auto* reply = std::get_if<wirlet::RelayResponse>(&value)) {
    printTunHttps(*reply);
    printTunPorts(*reply, *run.config);
    printPortMaps(*run.config);
    // The wait reads the rules as they are now, whatever changes later.
    auto ex = ProcessLoop().executor();
    // Spawned and not awaited: the wait for certificates can be long, and this runs inside an
    // event callback.
    platform::spawn(ex, printCertsLE(run.config->Https, run.settings.certs), "certificate wait");
  } else if (const auto* err = std::get_if<platform::Error>(&value)) {
    print("Error: failure setting up tunnel - {}\n\n", err->message());
  }
}

// Initialises, then starts one piece beside the tunnel; a failure of either
// is logged, and returned with OnFailure::stop.
template <class Start>
platform::Status initThenStart(std::string_view name, const platform::Status& init, Start start,
                               OnFailure onFailure = OnFailure::goOn) {
  // init is a result, not a call: the caller has already initialised the piece, and start runs
  // only if that went well. With OnFailure::goOn the caller gets ok even after a failure, which
  // then shows in the trace log alone.
  platform::Status st = init;
  if (!st) {
    detail::logFailure(fmt::format("could not initialize {}", name), st);
  } else {
    st = start();
    detail::logFailure(fmt::format("could not start {}", name), st);
  }
  return onFailure == OnFailure::stop ? st : platform::ok();
}

// Registers the monitor with the tunnel, then initialises and starts it.
template <class Monitor>
void startMonitor(std::string_view name, const std::shared_ptr<Monitor>& m, const std::shared_ptr<service::Tunnel>& tun,
                  Configuration* config) {
  // Both links are made before Init and Start, so the monitor has its tunnel and the tunnel its
  // publisher from the first event.
  m->Tun = tun;
  tun->SetEventPublisher(m);
  initThenStart(name, m->Init(config), [&] { return m->Start(); });
}

// Steps 1 to 10 of startTunnel, as one task on the loop; false when the
// tunnel could not be initialised.
Task<bool> wire(std::shared_ptr<Run> run) {
  auto ex = co_await platform::asio::this_coro::executor;
  // A failure here is the one that ends the setup; a failed Start and failures further down are
  // logged and the run goes on.
  auto initialised = co_await detail::initTunnel(*run);
  if (!initialised) co_return false;
  auto tun = *initialised;
  // Registered before Start, so that no early event of the tunnel is missed.
  detail::registerCallbacks(run, *tun, true);
  detail::logFailure("could not start tunnel", tun->Start());

  // Has to come before startAPI, which hands the port mapper made here to the API.
  co_await detail::startLocalServices(*run, tun, OnFailure::goOn);
  (void)detail::startAPI(*run, tun, OnFailure::goOn);
  // A session that connected before now is shown as connected.
  detail::registerAPICallbacks(run, *tun);

  if (run->settings.netMonitor) {
    run->netMonitor = service::NewNetMonitor(ex, run->settings.netMonitorInterval);
    startMonitor("network monitor", run->netMonitor, tun, run->config);
  }
  if (run->settings.uptimeMonitor) {
    run->connMonitor = service::NewConnMonitor(ex, run->settings.uptimeInterval, run->settings.uptimeErrors);
    startMonitor("uptime monitor", run->connMonitor, tun, run->config);
  }
  co_return true;
}

}  // namespace

namespace detail {

std::shared_ptr<Run> newRun(RunnerSettings settings) {
  // A self-hosted update asks the edge session of this run for its releases.
  release::SetEdgeReleaseSource(release::EdgeSessionReleases(ProcessLoop().executor()));
  auto run = std::make_shared<Run>();
  run->settings = std::move(settings);
  run->done = std::make_shared<RunnerDone>();
  run->config = &DefaultConfig();
  return run;
}

Task<platform::Result<std::shared_ptr<service::Tunnel>>> initTunnel(Run& run) {
  auto tun = processTunnel(co_await platform::asio::this_coro::executor);
  if (auto st = co_await tun->Init(run.config); !st) {
    trace::Error(st.error());
    co_return std::unexpected(st.error());
  }
  // The latch is published after a successful Init; after a failure currentRunnerDone does not
  // find this run.
  run.tun = tun;
  publishRunnerDone(run.done);
  co_return tun;
}

// Each callback that captures the run shares its ownership, so the run lives as long as the tunnel
// keeps them. The tunnel itself is reached through run->tun.lock(), which may be null; the
// interval then shows as 0.
void registerCallbacks(const std::shared_ptr<Run>& run, service::Tunnel& tun, bool stopOnExhausted) {
  auto serverHost = [run] { return run->config->ServerHost; };
  tun.OnDisconnect([run](const service::TunEventPayload&) {
    run->connected = false;
    ++run->severed;
    auto tun = run->tun.lock();
    print("\n\nTunnel connection was severed {}, reconnecting (attempt #{}) in {} seconds...\n",
          severedTime(platform::Time::now()), run->severed, tun ? tun->ReconnectInterval() : 0);
  });
  tun.OnConnect([run, serverHost](const service::TunEventPayload&) {
    run->connected = true;
    print("Connected to {}...\n\n", serverHost());
  });
  tun.OnConnectFailure(
      [serverHost](const service::TunEventPayload&) { print("Failure to connect to {}...\n\n", serverHost()); });
  tun.OnSetupEvent([run](const service::TunEventPayload& value) { reportRelaySetup(*run, value); });
  tun.OnSessionTerminated([run](const service::TunEventPayload&) {
    run->connected = false;
    print("Tunnel session has expired on server, tearing down tunnel...\n\n");
  });
  if (stopOnExhausted) {
    tun.OnReconnectTerminated([run](const service::TunEventPayload&) {
      print("Reconnection attempts exhausted, terminating...\n\n");
      run->done->release(true);
    });
  }
  tun.OnRefillPool([](const service::TunEventPayload&) { trace::Debug("creating new data connection for pool"); });
  tun.OnShutdownEvent([run](const service::TunEventPayload&) {
    run->connected = false;
    print("Tunnel session has been shutdown...\n\n");
  });
}

// Runs after registerCallbacks, whose callbacks keep run->connected, and after startAPI: the first
// line copies the present state, and the events registered here follow it from then on.
void registerAPICallbacks(const std::shared_ptr<Run>& run, service::Tunnel& tun) {
  if (run->api) run->api->SetTunConnection(run->connected);
  auto setConnected = [run](bool on) {
    return [run, on](const service::TunEventPayload&) {
      if (run->api) run->api->SetTunConnection(on);
    };
  };
  tun.OnDisconnect(setConnected(false));
  tun.OnConnect(setConnected(true));
  tun.OnSessionTerminated(setConnected(false));
  tun.OnShutdownEvent(setConnected(false));
}

void logFailure(std::string_view what, const platform::Status& st) {
  if (!st) trace::Errorf("{}: {}", what, st.error().message());
}

// The gateway can run with any configuration, while the port mapper and the SOCKS port need a
// self-hosted one. With OnFailure::stop the first failure ends the function with its status, and
// later pieces are not started; with goOn the result is ok whatever failed.
Task<platform::Status> startLocalServices(Run& run, const std::shared_ptr<service::Tunnel>& tun,
                                          OnFailure onFailure) {
  auto ex = co_await platform::asio::this_coro::executor;
  if (run.config->Gateway) {
    run.gateway = std::make_shared<service::Gateway>();
    run.gateway->Tun = tun;
    platform::Status st = run.gateway->Init(run.config);
    if (!st) {
      logFailure("could not initialize gateway", st);
    } else {
      // Spelled out instead of going through initThenStart because this Start has to be awaited.
      st = co_await run.gateway->Start();
      logFailure("could not start gateway", st);
    }
    if (!st && onFailure == OnFailure::stop) co_return st;
  }
  if (!run.config->Unmanaged) co_return platform::ok();
  auto mapper = std::make_shared<service::PortMapper>(ex);
  mapper->Tun = tun;
  run.portMapper = mapper;
  QRY_CO_CHECK(initThenStart("port mapper", mapper->Init(run.config), [&] { return mapper->Start(); }, onFailure));
  // No proxies section, or a port of 0 or less, means no SOCKS service.
  if (run.config->Proxies && run.config->Proxies->SOCKS > 0) {
    run.socks = std::make_shared<service::SOCKS>(ex);
    run.socks->Tun = tun;
    QRY_CO_CHECK(initThenStart("SOCKS port", run.socks->Init(run.config), [&] { return run.socks->Start(); }, onFailure));
  }
  co_return platform::ok();
}

platform::Status startAPI(Run& run, const std::shared_ptr<service::Tunnel>& tun, OnFailure onFailure) {
  run.api = std::make_unique<service::API>(ProcessLoop().executor());
  run.api->Tun = tun;
  run.api->Address = run.settings.apiAddress;
  run.api->Port = run.settings.apiPort;
  run.api->PortMapper = run.portMapper;
  return initThenStart("client API", run.api->Init(run.config), [&] { return run.api->Start(); }, onFailure);
}

}  // namespace detail

// The first value wins: after release(false) from a signal, a release(true) changes nothing. The
// waiters are notified once the mutex is free, so they do not wake just to block on it.
void RunnerDone::release(bool value) {
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = value;
  }
  cv_.notify_all();
}

bool RunnerDone::wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a release that came before the wait, which then
  // returns at once.
  cv_.wait(lock, [&] { return value_.has_value(); });
  return *value_;
}

std::shared_ptr<RunnerDone> currentRunnerDone() {
  std::lock_guard lock(gMu);
  return gDone;
}

void releaseRunner(bool value) {
  if (auto done = currentRunnerDone()) done->release(value);
}

std::shared_ptr<service::Tunnel> serviceTunnel() {
  std::lock_guard lock(gMu);
  return gTunnel;
}

RunnerSettings RunnerSettings::fromOptions() {
  const auto& o = Opts();
  return {.apiAddress = o.apiAddress,
          .apiPort = o.apiPort,
          .netMonitor = o.netMonitor,
          .netMonitorInterval = o.netMonitorInterval,
          .uptimeMonitor = o.uptimeMonitor,
          .uptimeInterval = o.uptimeInterval,
          .uptimeErrors = o.uptimeErrors};
}

void startTunnel(RunnerSettings settings) {
  auto run = detail::newRun(std::move(settings));
  // Without an initialised tunnel no event of it would release the latch, so waiting could hang.
  if (!ProcessLoop().run(wire(run))) return;
  run->done->wait();
}

// Two steps with two messages: the check recognises a running instance, and Acquire then takes the
// lock for this process. Either failure is printed, traced and ends with status 1.
void takeGuard() {
  if (process::CheckWithWait()) {
    constexpr std::string_view kRunning = "Error: an instance of this tunnel is already running.";
    print("{}\n", kRunning);
    trace::Error(kRunning);
    platform::exit_process(1);
  }
  if (auto st = process::Acquire(ProcessLoop().executor()); !st) {
    auto text = "Error: could not create local listener to lock tunnel - " + st.error().message();
    print("{}\n", text);
    trace::Error(text);
    platform::exit_process(1);
  }
}

void initTraceIn(const std::string& folder, int level) {
  if (auto status = trace::Init(folder, level); !status) {
    print("Error: could not initialize trace logging - {}\n", status.error().message());
  }
}

void initRunnerTrace(const Configuration& config, const std::string& logPath, int level) {
  std::string folder = config.DirPath;
  struct stat st {};
  // logPath counts only if it is an existing folder; a missing path or a plain file falls back to
  // the configuration's folder without a word.
  if (!logPath.empty() && ::stat(logPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folder = logPath;
  initTraceIn(folder, level);
}

void printBanner() {
  const std::array<std::string, 6> texts = {"Check out *daemon* mode and our new web-based dashboard:",
                                            DaemonModeGuide,
                                            "",
                                            "Manage tunnels end-to-end with the dashboard or client",
                                            "API.  No more scripts or custom integrations, just API",
                                            "calls with HTTPS and bearer tokens."};
  const std::string rule = "+" + std::string(kBannerWidth - 2, '-') + "+\n";
  std::string out = "\n" + rule;
  for (const auto& t : texts) {
    std::string line = "| " + t;
    // Pads the text, with its "| " in front, to 58 characters, and the closing " |" brings it to
    // 60. resize also cuts, so a text longer than 56 characters would lose its end.
    line.resize(kBannerWidth - 2, ' ');
    out += line + " |\n";
  }
  out += rule + "\n";
  print(out);
}

// Ends the process and does not return to the watcher. The tunnel is shut down between the
// caller's before and after steps, and a failed shutdown is printed but still exits with status 0.
void shutdownTunnelOnSignal(const SignalSteps& steps) {
  if (steps.before) steps.before();
  auto status = ProcessLoop().run([]() -> Task<platform::Status> {
    auto tun = serviceTunnel();
    if (!tun) co_return platform::ok();
    co_return co_await tun->Shutdown();
  }());
  if (!status) print("Error: {}\n", status.error().message());
  if (steps.after) steps.after();
  // Released before the pause, the thread in startTunnel wakes and has the two seconds to finish
  // its own work; released after it, that thread stays blocked until just before the exit.
  if (steps.release == SignalSteps::Release::beforePause) releaseRunner(false);
  std::this_thread::sleep_for(kExitPause);
  if (steps.release == SignalSteps::Release::afterPause) releaseRunner(false);
  platform::exit_process(0);
}

std::string severedTime(const platform::Time& t) { return t.format("Jan 2, 2006 @ 15:04"); }

void printTunHttps(const wirlet::RelayResponse& reply) {
  TableRecords running, failed;
  bool unverified = false, planLimited = false;
  for (const auto& entry : reply.Https) {
    // An entry without a rule gets an empty one, so it still has a row in its table.
    auto rule = std::make_shared<const wirlet::HttpServiceRule>(entry.Http.value_or(wirlet::HttpServiceRule{}));
    if (entry.Status) {
      running.emplace<httpRecord>(rule);
      continue;
    }
    failed.emplace<httpInactiveRecord>(rule, entry.Message);
    // An entry with both marks counts as unverified, and below the unverified hint also wins over
    // the plan hint: at most one is printed.
    if (entry.DomainUnverified) {
      unverified = true;
    } else if (entry.PlanLimitation) {
      planLimited = true;
    }
  }
  if (!running.empty()) {
    print("Running HTTP services:\n");
    running.Print();
    print("\n");
  }
  if (failed.empty()) return;
  if (!running.empty()) print("\n");
  print("HTTP services that failed to start:\n");
  failed.Print();
  print("\n");
  if (unverified) {
    print("\nSome domains are not verified and cannot be serviced, check {} for more information and tips on how to "
          "resolve this issue.\n\n",
          DomainVerificationGuide);
  } else if (planLimited) {
    print("\nSome domains could not have their traffic rules applied because of plan limitations.  Free plans "
          "cannot utilize HTTPS.\n\n");
  }
}

void printTunPorts(const wirlet::RelayResponse& reply, const Configuration& config) {
  // An entry of the reply is matched to its rule by port, and the row is made from the configured
  // rule. Of two rules with the same port the later one is shown.
  std::map<int, PortRule> byPort;
  for (const auto& rule : config.Ports) {
    if (rule) byPort[rule->Port] = rule;
  }
  TableRecords running, failed;
  for (const auto& entry : reply.Ports) {
    auto it = byPort.find(entry.Port);
    // A port the configuration does not have is left out of both tables.
    if (it == byPort.end()) continue;
    if (entry.Status) {
      running.emplace<tcpRecord>(it->second);
    } else {
      failed.emplace<tcpInactiveRecord>(it->second, entry.Message);
    }
  }
  if (!running.empty()) {
    print("Running TCP services:\n");
    running.Print();
    print("\n");
  }
  if (!failed.empty()) {
    print("TCP services that failed to start:\n");
    failed.Print();
    print("\n");
  }
}

void printPortMaps(const Configuration& config) {
  TableRecords rows;
  for (const auto& m : config.PortMappings) {
    if (m) rows.emplace<portMapRecord>(m);
  }
  if (rows.empty()) return;
  print("\nRunning Port-Mapping services:\n");
  rows.Print();
  print("\n");
}

// Takes its parameters by value because it is a coroutine that runs on after the caller that
// spawned it has returned. wait.clock must be set; the two probes fall back to the acme module.
Task<void> printCertsLE(std::vector<HttpRule> rules, CertWait wait) {
  if (!wait.available) wait.available = [](std::string d) { return acme::IsCertAvailable(std::move(d)); };
  if (!wait.expiration) wait.expiration = [](std::string d) { return acme::GetCertExpiration(std::move(d)); };
  std::map<std::string, certLE> rows;
  for (const auto& rule : rules) {
    // One row per domain: try_emplace leaves the first when several rules share it.
    if (rule && rule->UseLetsEnc) rows.try_emplace(rule->Domain, rule->Domain, std::string(kCertPending));
  }
  if (rows.empty()) co_return;
  const auto start = wait.clock->now();
  // The limit is tested between rounds. With a limit of 60 seconds and a step of 5, say, and quick
  // answers, domains are asked at 0, 5 and so on up to 55, twelve rounds; with a limit of 0 the
  // table shows them pending at once.
  while (wait.clock->now() - start < wait.limit) {
    bool all = true;
    for (auto& [domain, row] : rows) {
      if (row.state == kCertAvailable) continue;
      if (co_await wait.available(domain)) {
        row.state = kCertAvailable;
        row.expires = co_await wait.expiration(domain);
      } else {
        all = false;
      }
    }
    if (all) break;
    // A failed sleep ends the waiting, but the table is still printed with what is known.
    if (auto st = co_await wait.clock->sleepFor(wait.step); !st) break;
  }
  TableRecords table;
  for (const auto& [domain, row] : rows) table.emplace<certLE>(row);
  print("Certificates from LetsEncrypt:\n");
  table.Print();
  print("\n");
}

}  // namespace qrytide::commands
