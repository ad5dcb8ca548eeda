// `start` runs the configuration's tunnel in the foreground until it is
// interrupted or its reconnect attempts run out; `edit` renames the tunnel on
// the edge server.
#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/dnscheck.h"
#include "commands/profile.h"
#include "commands/runner.h"
#include "commands/server.h"
#include "commands/setup.h"
#include "commands/signals.h"
#include "modules/trace/trace.h"
#include "platform/output.h"

namespace qrytide::commands {

using platform::print;

namespace {

// Keep-alive bounds: a managed tunnel always uses the service's value.
constexpr int kManagedKeepAlive = 45;
constexpr int kMinKeepAlive = 15;
// The interrupt: the notice, the tunnel's shutdown, the profile's end, then
// the runner's release (the released runner may end the process first).
void shutdownOnSignal() {
  shutdownTunnelOnSignal({.before = [] { print("\nShutting down client gracefully...\n"); },
                          .after =
                              [] {
                                if (Opts().profile) stopProfile();
                              },
                          .release = SignalSteps::Release::beforePause});
}

// Corrects the option in place, so it has to run before RunnerSettings::fromOptions(). With a Key
// any other value becomes 45, so 60 turns into 45; without one only values below 15 change, so 10
// becomes 15 and 60 stays.
void checkKeepAlive(const Configuration& config) {
  int& keepAlive = Opts().keepAlive;
  if (!config.Key.empty()) {
    if (keepAlive != kManagedKeepAlive) {
      print("Warning: custom keep-alive timeout is not available Quarrytide tunnels, using default...\n");
      keepAlive = kManagedKeepAlive;
    }
  } else if (keepAlive < kMinKeepAlive) {
    print("Warning: invalid value for keep-alive timeout, must be >= 15, using minimum value of 15s\n");
    keepAlive = kMinKeepAlive;
  }
}

// A port that is merely allocated does not count: the rule needs both a destination and a DstPort
// above 0. Null entries are skipped.
bool hasCompletePortRule(const Configuration& config) {
  for (const auto& r : config.Ports) {
    if (r && !r->Destination.empty() && r->DstPort > 0) return true;
  }
  return false;
}

// The DNS pre-check, or the default rule of a managed tunnel that has none.
void prepareRules(Configuration& config) {
  // With HTTPS rules present, a failed DNS check is only reported and the start goes on.
  if (!config.Https.empty()) {
    if (auto st = checkDNSForLE(config); !st) {
      print("Error: failures verifying DNS records - {}\n\n", st.error().message());
    }
    return;
  }
  // One port rule that can forward is reason enough to add no default, and an unmanaged
  // configuration never gets one.
  if (hasCompletePortRule(config) || config.Unmanaged) return;
  // Not saved here: the guard's save writes it with the rest.
  config.Https.push_back(std::make_shared<const wirlet::HttpServiceRule>(
      wirlet::HttpServiceRule{.Domain = config.Hostname, .Secure = true, .Redirect = true}));
}

void startTun(Command&, const Args&) {
  auto& o = Opts();
  Configuration& config = DefaultConfig();
  // The environment is read only when the loaded configuration is not valid. config refers to the
  // process-wide object, so what the set-up puts there is what the steps below work with.
  if (!config.IsValid() && initAutoConf()) {
    if (auto st = autoConfigureTun(); !st) {
      print("{}\n", st.error().message());
      trace::Error(st.error());
      platform::exit_process(1);
    }
  }
  if (o.profile) startProfile();

  initRunnerTrace(config, o.logPath, o.trace);

  // Installed after the set-up, so an interrupt up to here keeps its default effect, and after
  // startProfile, because the shutdown may stop the profile.
  watchSignals(shutdownOnSignal);
  checkKeepAlive(config);
  // Has to come before takeGuard, whose save carries the default rule into the file.
  prepareRules(config);
  takeGuard();
  printBanner();

  // An invalid configuration can still get here when initAutoConf returned false: no tunnel is
  // started and the command runs on to its closing notice.
  if (config.IsValid()) startTunnel(RunnerSettings::fromOptions());

  print("Tunnel daemon stopped\n");
  if (o.profile) stopProfile();
}

// Tells the server first and touches the configuration only after the call succeeded, so a failed
// connection or call leaves the file as it was. --name is required; --hostname alone just prints
// the usage.
void editTun(Command& cmd, const Args&) {
  const auto& o = Opts();
  if (o.editName.empty()) {
    cmd.PrintUsage();
    return;
  }
  Configuration& config = DefaultConfig();
  // With a Key the --hostname value is dropped: the server gets an empty one, and the same empty
  // text keeps config.Hostname unchanged below.
  const std::string hostname = config.Key.empty() ? o.editHostname : "";
  auto client = getServerConnection();
  if (!client) {
    print("auth: {}\n", client.error().message());
    return;
  }
  // Created only once there is a connection to log out; it then covers both the failed call and
  // the normal end.
  ServerConnectionGuard logout;
  auto reply = ProcessLoop().run((*client)->EditTunnel(o.editName, hostname));
  if (!reply) {
    print("edit: {}\n", reply.error().message());
    return;
  }
  if (!hostname.empty()) config.Hostname = hostname;
  // A failed save does not stop the last message, since the server has taken the new name by then.
  if (auto st = config.Save(); !st) print("Error: saving changes - {}\n", st.error().message());
  print("Tunnel name updated\n");
}

}  // namespace

// The flags fill the fields of Opts(), where the handlers above read them. The default of
// --keepalive is the managed value itself, so a managed tunnel started without the flag passes
// checkKeepAlive with no warning.
void InitStartCmds() {
  auto& o = Opts();
  MakeTopLevel("start", "Starts tunnel and routes traffic to local servers")
      .Flag("--profile", o.profile, false, "enable cpu & memory profiling")
      .Flag("--listen", o.listen, "", "local listening ports [http:https] (e.g. 80:443, 80:, :443)")
      .Flag("--reconnect", o.reconnect, true, "reconnect to server on connection loss (overrides all other options)")
      .Flag("--reconnect-attempts", o.reconnectAttempts, kDefaultReconnectAttempts,
            "max attempts to reconnects (<0 implies attempt forever)")
      .Flag("--reconnect-wait", o.reconnectWait, kDefaultReconnectWait, "seconds to wait before re-connecting to server")
      .Flag("--keepalive", o.keepAlive, kManagedKeepAlive,
            "seconds (min=15) to wait between checking & extending client session")
      .Flag("--trace", o.trace, trace::kDefaultLevel, "trace/debug logging level")
      .Flag("--api-address", o.apiAddress, "127.0.0.1", "address client API binds to")
      .PortFlag("--api-port", o.apiPort, 4100, "client API listening port")
      .Flag("--log-path", o.logPath, "", "directoy path for logs: access, acme and tracing")
      .Flag("--staging", o.staging, false, "use staging environment for certificate generation with lets encrypt")
      .Flag("--net-monitor", o.netMonitor, false, "enable network change monitor with automatic restarts")
      .Flag("--net-monitor-interval", o.netMonitorInterval, 30, "interval (seconds) between network monitor checks")
      .Flag("--uptime-monitor", o.uptimeMonitor, false, "enable end-to-end connectivity checks")
      .Flag("--uptime-interval", o.uptimeInterval, 90, "interval (seconds) between connectivity checks")
      .Flag("--uptime-errors", o.uptimeErrors, 3, "maximum number of failures before automatic restart")
      .Flag("--doh", o.doh, false, "use DNS-over-HTTP (DOH) for domain resolution")
      .Run(initCommands(startTun, true));
  MakeTopLevel("edit", "Update tunnel properties")
      .Flag("--name", o.editName, "", "name for the tunnel")
      .Flag("--hostname", o.editHostname, "", "hostname for tunnel (note: does not work on Quarrytide tunnels)")
      .Run(initWritingCommands(editTun, true));
}

}  // namespace qrytide::commands
