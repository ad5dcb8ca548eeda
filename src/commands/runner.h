// The foreground runner's machinery, shared with the quick runners and the
// daemon: the process's one service tunnel, the one-shot latch the runner
// waits on, startTunnel (wire the service runtime on the loop, report its
// events, wait), and the reports of a relay reply and of the certificates.
//
//   startTunnel(RunnerSettings::fromOptions());   // returns when released
//   platform::print("Tunnel daemon stopped\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/table.h"
#include "modules/service/api.h"
#include "modules/service/tunnel.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/timefmt.h"
#include "qrytide/config.h"
#include "wirlet/session.h"

namespace qrytide::commands {

// Where start's banner points for daemon mode.
inline std::string DaemonModeGuide = "https://docs.quarrytide.com/client/daemon";
// The client API's documentation, named in the daemon's endpoints table.
inline std::string ClientAPIGuide = "https://docs.quarrytide.com/client/api";
// The service's guide to verifying a domain, named in the notice of a refused
// unverified rule.
inline std::string DomainVerificationGuide = "https://docs.quarrytide.com/domains/verification";

// Released once: by the signal watcher (false) or by the callback of used-up
// reconnect attempts (true), in any order; the first release wins and the
// later ones do nothing.
class RunnerDone {
 public:
  void release(bool value);
  // Blocks until released; the first release's value.
  bool wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

// The latch of the running runner, made anew by each startTunnel; null
// before the first.
std::shared_ptr<RunnerDone> currentRunnerDone();
// Releases the current latch when there is one.
void releaseRunner(bool value);

// The process's service tunnel (made by the first startTunnel), or null.
std::shared_ptr<service::Tunnel> serviceTunnel();

// The certificate wait after a tunnel set-up: how often the ACME module is
// asked and for how long, and the two questions (the ACME module's by
// default; tests give their own).
struct CertWait {
  platform::Clock* clock = &platform::steadyClock();
  std::chrono::milliseconds step = std::chrono::seconds(5);
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  std::function<platform::Task<bool>(std::string)> available;
  std::function<platform::Task<platform::Time>(std::string)> expiration;
};

// What startTunnel wires beside the tunnel, from the runner's flags.
struct RunnerSettings {
  std::string apiAddress = "127.0.0.1";
  int apiPort = 4100;
  bool netMonitor = false;
  int netMonitorInterval = 30;
  bool uptimeMonitor = false;
  int uptimeInterval = 90;
  int uptimeErrors = 3;
  CertWait certs;
  // The flags of the running command (Opts()).
  static RunnerSettings fromOptions();
};

// Wires the service runtime on the process-wide configuration, on the
// loop: the tunnel with the runner's callbacks, the gateway, the port mapper
// and SOCKS port (self-hosted only), the management API and the monitors.
// Then blocks until the runner is released; returns at once when the tunnel
// cannot be initialised. The configuration belongs to the loop from here on.
void startTunnel(RunnerSettings settings);

// Initialises the log module at the level in the folder; a failure is
// printed and the run goes on.
void initTraceIn(const std::string& folder, int level);
// The same on the configuration's folder, or on logPath when it names a
// folder.
void initRunnerTrace(const Configuration& config, const std::string& logPath, int level);

// start's banner: a line break, the framed pointer to daemon mode, a line
// break.
void printBanner();

// The single-instance guard of start and the daemon: another instance on
// this configuration prints "Error: an instance of this tunnel is already
// running.", a guard that cannot be taken its error; both are logged and end
// the process with status 1. Taken, the guard's port is saved in the file.
void takeGuard();

// A runner's signal watcher, on the watcher thread: `before`, the tunnel's
// shutdown on the loop (a failure printed as "Error: %s\n"), `after`, then a
// pause of 2 s and the end of the process with status 0. The runner's latch
// is released where asked: before the pause (the released runner may end the
// process first) or after it.
struct SignalSteps {
  std::function<void()> before;
  std::function<void()> after;
  enum class Release { none, beforePause, afterPause } release = Release::none;
};
[[noreturn]] void shutdownTunnelOnSignal(const SignalSteps& steps);

// "Jan 2, 2006 @ 15:04" in the time's own zone (the local one for now()):
// when a connection was severed.
std::string severedTime(const platform::Time& t);

// The tables of a relay reply's HTTP and port entries, and of the
// configuration's port mappings, with their titles and notices.
void printTunHttps(const wirlet::RelayResponse& reply);
void printTunPorts(const wirlet::RelayResponse& reply, const Configuration& config);
void printPortMaps(const Configuration& config);
// Waits for the ACME certificates of the rules (UseLetsEnc), one row per
// domain, and prints their table; nothing without such a rule.
platform::Task<void> printCertsLE(std::vector<HttpRule> rules, CertWait wait);

}  // namespace qrytide::commands
