// The quick runners: `http [port]`, `tcp [port]` and `inspect [port]` publish
// one local service through the tunnel for as long as they run. Their one
// rule replaces the configuration's HTTP and port rules in memory only; the
// file keeps its own rules, whatever is saved meanwhile.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <limits>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/policy.h"
#include "commands/rules.h"
#include "commands/runner.h"
#include "commands/signals.h"
#include "modules/inspector/inspector.h"
#include "modules/trace/trace.h"
#include "platform/output.h"
#include "platform/spawn.h"

namespace qrytide::commands {

using platform::print;

namespace {

constexpr const char* kLocalDestination = "127.0.0.1";

struct QuickFlags {
  std::string webroot;
  std::string destination;
  std::string exec;
  bool redirect = true;
  std::string hostHeader;
  std::string upstreamURL;
  std::string defaultDoc;
};
// One object for all three commands: registration binds its fields to the flags, and the handler
// that runs reads them here.
QuickFlags& quickFlags() {
  static QuickFlags f;
  return f;
}

// The --exec child, written once before the tunnel starts; 0 for none.
std::atomic<pid_t> gChild{0};

// The exchange hands the pid to one caller only, so the signal watcher and the end of runQuick
// cannot both kill it. The test for a positive pid matters too: kill with pid 0 would signal this
// process's whole group.
void killChild() {
  if (const pid_t pid = gChild.exchange(0); pid > 0) ::kill(pid, SIGKILL);
}

[[noreturn]] void stop(std::string_view text) {
  print("{}\n", text);
  platform::exit_process(1);
}

// The leading decimal number of the first argument; 0 without one. A number
// past the last port ends the run with an error.
int portArg(const Args& args) {
  if (args.empty()) return 0;
  long long n = 0;
  for (char c : args[0]) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Capped at the largest int on each digit, so a long number cannot overflow and still fails
    // the range check: "99999999999" becomes 2147483647, while "8080abc" gives 8080 and "abc"
    // gives 0.
    n = std::min<long long>(n * 10 + (c - '0'), std::numeric_limits<int>::max());
  }
  requirePortRange(static_cast<int>(n), 0, "the port argument");
  return static_cast<int>(n);
}

// The command line is split at each space without regard to quotes, so an argument cannot contain
// one. gChild is set after a successful spawn, and from then on killChild can find the process.
void startChild(const std::string& exec) {
  auto pid = platform::spawnDetached(splitEvery(exec, ' '));
  if (!pid) {
    print("Error starting child process: {}\n", pid.error().message());
    platform::exit_process(1);
  }
  gChild = *pid;
  print("Created child process '{}' with PID ({})\n\n", exec, *pid);
}

void requireHostname(const Configuration& config) {
  if (config.Hostname.empty()) {
    stop("Error: the hostname assigned to this tunnel is invalid (empty) and this command requires a tunnel "
         "hostname.");
  }
}

// The run's one rule replaces the HTTP and port rules in memory; saves keep
// writing the file's own.
void useRunRules(Configuration& config, std::vector<HttpRule> https, std::vector<PortRule> ports) {
  // Kept from the first call only: a second one would otherwise store the run's own rule as if it
  // were the file's.
  if (!config.StoredRules) config.StoredRules = Configuration::RuleLists{config.Https, config.Ports};
  config.Https = std::move(https);
  config.Ports = std::move(ports);
}

// The one HTTP rule of `http` and `inspect` for the tunnel's host name; an
// inspected one asks for ACME certificates exactly when self-hosted.
HttpRule runHttpRule(const Configuration& config, const QuickFlags& f, int port, bool inspect) {
  return std::make_shared<const wirlet::HttpServiceRule>(wirlet::HttpServiceRule{
      .Domain = config.Hostname,
      .Secure = true,
      .Destination = f.destination,
      .Port = port,
      .WebRoot = f.webroot,
      .UseLetsEnc = inspect && config.Unmanaged,
      .Redirect = f.redirect,
      .RewriteHost = f.hostHeader,
      .Inspect = inspect,
      .UpstreamURL = f.upstreamURL,
      .DefaultDoc = inspect ? "" : f.defaultDoc,
  });
}

// Runs the tunnel until the reconnect attempts run out (an interrupt ends
// the process in the watcher). The child is killed then too: nobody else
// would stop it.
void runQuick(const Configuration& config) {
  // Checked after useRunRules, so the validity covers the run's one rule and not the file's lists.
  if (!config.IsValid()) stop("Error: configuration not valid or complete");
  RunnerSettings settings = RunnerSettings::fromOptions();
  settings.netMonitor = settings.uptimeMonitor = false;
  // Blocks until the run's latch is released, or returns early when the tunnel cannot be
  // initialised.
  startTunnel(std::move(settings));
  killChild();
  print("Tunnel daemon stopped\n");
}

// The child goes first, before the tunnel's shutdown and the pause that follows it.
void watchQuick() {
  watchSignals([] { shutdownTunnelOnSignal({.before = killChild}); });
}

void startSimpleHTTP(Command& cmd, const Args& args) {
  // A copy, because the defaults below are filled in for this run and the parsed flags stay as
  // given.
  auto f = quickFlags();
  const int port = portArg(args);
  Configuration& config = DefaultConfig();
  initRunnerTrace(config, Opts().logPath, Opts().trace);

  // An upstream URL already says where requests go, so a port or --destination beside it is a
  // contradiction.
  if ((!f.destination.empty() || port > 0) && !f.upstreamURL.empty()) {
    stop("Error: use <port> argument or --upstream-url");
  }
  if (!f.defaultDoc.empty() && !f.webroot.empty()) {
    if (!f.destination.empty() || !f.upstreamURL.empty()) {
      stop("Error: cannot mix error document with rules that include upstream servers\n");
    }
    if (!f.defaultDoc.starts_with('/')) {
      stop("Error: error document should begin with / and represent a path into the webroot\n");
    }
  }
  if (f.upstreamURL.empty()) {
    if (f.webroot.empty() && f.destination.empty()) f.destination = kLocalDestination;
    if (port <= 0) {
      if (f.webroot.empty()) {
        print("Error: command requires a valid port, a valid webroot, or both.\n\n");
        cmd.PrintUsage();
        return;
      }
      f.destination.clear();
    }
  }
  // The hostname becomes the rule's domain, so it has to be there before a child is started or a
  // rule is made.
  requireHostname(config);
  enforcePolicies(f.destination, port, f.upstreamURL);
  // The watcher is set up before the child exists, so an interrupt after the spawn finds killChild
  // in place.
  watchQuick();
  if (!f.exec.empty()) startChild(f.exec);

  useRunRules(config, {runHttpRule(config, f, port, false)}, {});
  printBanner();
  runQuick(config);
}

void printTunInfo(const Configuration& config) {
  const HostAddresses addr = config.ServerHost.empty() ? HostAddresses{} : lookupAddresses(config.ServerHost);
  print("Endpoints:\n  Hostname: {}\n  Server: {}\n  IPv4: {}\n  IPv6: {}\n\n", config.Hostname, config.ServerHost,
        addr.v4, addr.v6);
}

void startSimpleTCP(Command& cmd, const Args& args) {
  if (args.size() != 1) {
    cmd.PrintUsage();
    return;
  }
  const auto& f = quickFlags();
  const int dstPort = portArg(args);
  Configuration& config = DefaultConfig();
  initRunnerTrace(config, Opts().logPath, Opts().trace);
  const std::string destination = f.destination.empty() ? kLocalDestination : f.destination;

  // The public port is that of the first configured port rule, when there is one and it is not 0.
  // Otherwise allocatePort gets one from the server and saves it, so a later run can use it again.
  int port = !config.Ports.empty() && config.Ports.front() ? config.Ports.front()->Port : 0;
  if (port == 0) {
    auto rule = allocatePort();
    if (!rule) stop("Error: " + rule.error().message());
    port = (*rule)->Port;
    print("Allocated port {} to forward traffic\n\n", port);
  }
  enforcePolicies(destination, dstPort, "");
  printBanner();
  printTunInfo(config);
  watchQuick();

  // Comes after the public port has been read, since this call replaces the config.Ports it was
  // taken from.
  useRunRules(config, {},
              {std::make_shared<const wirlet::PortServiceRule>(
                  wirlet::PortServiceRule{.Port = port, .Destination = destination, .DstPort = dstPort})});
  runQuick(config);
}

void inspectHttp(Command& cmd, const Args& args) {
  auto f = quickFlags();
  const int port = portArg(args);
  Configuration& config = DefaultConfig();
  initRunnerTrace(config, Opts().logPath, Opts().trace);
  if (f.destination.empty()) f.destination = kLocalDestination;
  if (f.upstreamURL.empty() && port <= 0) {
    if (f.webroot.empty()) {
      print("Error: command requires a valid port, a valid webroot, or both.\n\n");
      cmd.PrintUsage();
      return;
    }
    f.destination.clear();
  }
  requireHostname(config);
  (void)inspector::Init();
  // The inspector is closed after the tunnel's shutdown, so it is still there while the tunnel
  // goes down.
  watchSignals([] {
    shutdownTunnelOnSignal({.before =
                                [] {
                                  killChild();
                                  print("\nShutting down client gracefully...\n");
                                },
                            .after = inspector::Close});
  });
  if (!f.exec.empty()) startChild(f.exec);

  useRunRules(config, {runHttpRule(config, f, port, true)}, {});
  runQuick(config);
}

// The pre-run step: a missing configuration goes through the wizard first.
Handler configuringFirst(Handler handler) {
  // configureIfMissing is set when the command runs, not here at registration, where it would be
  // turned on even if another command was called.
  return [inner = initCommands(std::move(handler), true)](Command& cmd, const Args& args) {
    configureIfMissing = true;
    inner(cmd, args);
  };
}

// The flags the three commands share, in their table's order.
Command& httpFlags(Command& c, QuickFlags& f) {
  return c.Flag("--webroot", f.webroot, "", "serve static files from local directory")
      .Flag("--destination", f.destination, "", "host or address to forward requests (default \"127.0.0.1\")")
      .Flag("--exec", f.exec, "", "child process w/arguments to run in background")
      .Flag("--redirect", f.redirect, true, "redirect HTTP requests to HTTPS")
      .Flag("--host-header", f.hostHeader, "", "rewrite the host field in the HTTP header to a new value")
      .Flag("--upstream-url", f.upstreamURL, "", "upstream URL for destination (https://127.0.0.1:8443)");
}

Command& logFlags(Command& c) {
  auto& o = Opts();
  return c.Flag("--trace", o.trace, trace::kDefaultLevel, "trace/debug logging level")
      .Flag("--log-path", o.logPath, "", "directoy path for logs: access, acme and tracing");
}

}  // namespace

void InitInspectCmds() {
  auto& f = quickFlags();
  httpFlags(MakeTopLevel("inspect [port]", "Inspect HTTP traffic service (non-persistent)"), f)
      .Run(configuringFirst(inspectHttp));
}

// --default-doc is bound for `http` alone; `tcp` takes no webroot, header or URL flags, as it
// relays a port and not requests.
void InitSimpleCmds() {
  auto& f = quickFlags();
  auto& http = httpFlags(MakeTopLevel("http [port]", "HTTP traffic service (non-persistent)"), f)
                   .Flag("--default-doc", f.defaultDoc, "",
                         "path to document that is loaded on 404 (static-sites only, e.g. /default.html)");
  logFlags(http).Run(configuringFirst(startSimpleHTTP));
  auto& tcp = MakeTopLevel("tcp [port]", "TCP traffic relay (non-persistent)")
                  .Flag("--destination", f.destination, "", "host or address to forward requests (default \"127.0.0.1\")")
                  .Flag("--exec", f.exec, "", "child process w/arguments to run in background");
  logFlags(tcp).Run(configuringFirst(startSimpleTCP));
}

}  // namespace qrytide::commands
