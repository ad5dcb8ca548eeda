/*
 * Runs the network diagnostics of the "check" command and prints them as one table. Each probe
 * exists in two forms, DNS-over-HTTPS and local resolver, so that comparing the paired rows shows
 * whether name resolution is at fault. Probes return a Result or Status, which lookupRow and
 * statusRow time and turn into rows; a failure becomes the row's text and does not stop the later
 * probes. The authentication probes run last and change shared state: the service client, the
 * default tunnel client and the in-memory UseDOH setting.
 */
#include "commands/checks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/server.h"
#include "doh/doh.h"
#include "modules/trace/trace.h"
#include "platform/dns.h"
#include "platform/output.h"
#include "platform/tcp.h"
#include "qrytide/config_file.h"
#include "qrytide/endpoint.h"
#include "quarrytide/client.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::commands {

using platform::print;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

constexpr const char* kPassed = "Passed";
constexpr const char* kNoResults = "No Results";
// The service's name in the test names.
constexpr const char* kServiceName = "Quarrytide";

// The host of the default service endpoint.
std::string defaultWebDomain() {
  // An endpoint that does not parse gives an empty name. When the host has no port to split off,
  // the host is used whole.
  auto url = qrytide::detail::parseURL(kDefaultServiceEndpoint);
  if (!url) return {};
  auto hp = platform::splitHostPort(url->host);
  return hp ? hp->first : url->host;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Times the probe itself and nothing around it.
template <class Probe>
auto timed(std::chrono::nanoseconds& took, Probe&& probe) {
  // steady_clock is used because wall-clock adjustments during a probe would distort the duration.
  // The result is held in a variable so that the second reading comes after the probe has
  // finished.
  const auto start = std::chrono::steady_clock::now();
  auto result = probe();
  took = std::chrono::steady_clock::now() - start;
  return result;
}

std::vector<checkRecord> lookupRow(std::string testName, const std::string& name, bool useDOH) {
  std::chrono::nanoseconds took{};
  // took is filled in before the outcome is looked at, so failed and empty lookups carry their
  // duration too.
  auto found = timed(took, [&] { return useDOH ? lookupHostDOH(name) : lookupHostLocal(name); });
  if (!found) return {checkRecord(took, std::move(testName), found.error().message())};
  if (found->empty()) return {checkRecord(took, std::move(testName), kNoResults)};
  // Only the first address is shown. The empty case has already returned above, so front() is
  // valid here.
  return {checkRecord(took, std::move(testName), kPassed, found->front())};
}

// A connection or an authentication: "Passed" or the error's text, no value.
template <class Probe>
std::vector<checkRecord> statusRow(std::string testName, Probe&& probe) {
  std::chrono::nanoseconds took{};
  Status st = timed(took, std::forward<Probe>(probe));
  return {checkRecord(took, std::move(testName), st ? kPassed : st.error().message())};
}

std::vector<checkRecord> connectRow(std::string testName, const std::string& host, bool useDOH) {
  // Worked out before the probe starts, so splitting and joining the address is not part of the
  // measured time.
  const std::string address = probeAddress(host);
  return statusRow(std::move(testName),
                   [&] { return useDOH ? connectToHostDOH("tcp", address) : connectToHostLocal("tcp", address); });
}

// Runs the dial on the process loop and closes the connection there at once.
Status dialAndClose(Task<Result<platform::StreamPtr>> dial) {
  // The task is passed as a parameter, not captured, so it lives in the coroutine's own frame and
  // does not depend on the lambda object. run blocks until the coroutine ends, which gives the
  // synchronous probes a plain Status.
  return ProcessLoop().run([](Task<Result<platform::StreamPtr>> d) -> Task<Status> {
    auto dialled = co_await std::move(d);
    if (!dialled) co_return platform::fail(std::move(dialled).error());
    (void)(*dialled)->close();
    co_return platform::ok();
  }(std::move(dial)));
}

void append(std::vector<checkRecord>& rows, std::vector<checkRecord> more) {
  for (auto& r : more) rows.push_back(std::move(r));
}

}  // namespace

std::string& ServiceWebDomain() {
  // Computed on first use and kept for the process. The reference is writable, so an assignment
  // through it changes the target of the service lookups and connections that follow.
  static std::string domain = defaultWebDomain();
  return domain;
}

std::vector<std::string> checkRecord::Headers() const { return {"Test Name", "Duration (ms)", "Result", "Value"}; }

std::vector<std::string> checkRecord::RowData() const {
  // duration_cast drops the fraction: 1.9 ms is shown as "1", and anything under one millisecond
  // as "0".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Duration).count();
  return {TestName, std::to_string(ms), Result, Value};
}

std::string probeHost(const std::string& host) {
  // A host without a port fails to split and is returned as it is; "a.example:8443" gives
  // "a.example".
  auto hp = platform::splitHostPort(host);
  return hp ? hp->first : host;
}

std::string probeAddress(const std::string& host) {
  auto hp = platform::splitHostPort(host);
  // A host that already names a port is kept unchanged: "a.example:8443" stays as it is, while
  // "a.example" is joined with kCheckPort. An empty port counts as none.
  if (hp && !hp->second.empty()) return host;
  return platform::joinHostPort(probeHost(host), kCheckPort);
}

Result<std::vector<std::string>> lookupHostDOH(const std::string& name) {
  // Asks for type A only, so a name that has just IPv6 addresses does not get them listed here.
  QRY_TRY(auto reply, doh::Lookup(name, doh::kTypeA));
  std::vector<std::string> out;
  for (const auto& answer : reply.Answers) out.push_back(answer.Data);
  return out;
}

Result<std::vector<std::string>> lookupHostLocal(const std::string& name) {
  return platform::dns::lookupHost(name, platform::kNoDeadline);
}

Status connectToHostDOH(const std::string& network, const std::string& address) {
  return dialAndClose(doh::Dial(network, address));
}

Status connectToHostLocal(const std::string& network, const std::string& address) {
  // An unknown network name is refused before any connection is tried.
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return platform::fail(fmt::format("dial {}: unknown network {}", network, network));
  return dialAndClose(platform::dialTcp(address, kLocalConnectTimeout));
}

Status checkQryTideAuth(const Configuration& config, bool useDOH) {
  QRY_TRY(auto hp, GetServiceHostPort(config.ServiceEndpoint));
  // Init is repeated for each probe so that Auth goes through the resolver under test. The setting
  // of the last probe stays in place afterwards.
  QRY_CHECK(quarrytide::Init(hp.scheme, hp.host, hp.port, useDOH));
  QRY_TRY(auto reply, quarrytide::Auth(config.Key));
  (void)reply;
  return platform::ok();
}

Status checkServerAuth(Configuration& config, bool useDOH) {
  // getServerConnection takes no arguments, so the resolver choice reaches it through the
  // configuration. The value is not restored: after checkAuth, whose second probe is the local
  // one, UseDOH is false in memory.
  config.UseDOH = useDOH;  // in memory only: the file is never written here
  auto client = getServerConnection();
  if (!client) {
    // A client that did not get a session is dropped too, so that the next
    // probe makes its own with the other resolver.
    wirlet::client::SetDefaultClient(nullptr);
    return platform::fail(std::move(client).error());
  }
  // Previous is read on the process loop rather than on the calling thread. The pointer is passed
  // by value, so the coroutine holds its own reference to the tunnel while it runs.
  auto previous = ProcessLoop().run([](wirlet::client::TunnelPtr c) -> Task<std::optional<wirlet::TunSession>> {
    co_return c->Previous;
  }(*client));
  if (previous) {
    print("Warning: the 'check' command authenticates with the server which terminates an existing tunnel session\n");
    printTunSession(previous);
  }
  // Closed after each successful probe so that the second authentication does not find the first
  // one's connection still open.
  closeServerConnection();
  return platform::ok();
}

std::vector<checkRecord> checkQryTideLookupDOH() {
  return lookupRow(fmt::format("DNS lookup {} (DOH)", kServiceName), probeHost(ServiceWebDomain()), true);
}
std::vector<checkRecord> checkQryTideLookupLocal() {
  return lookupRow(fmt::format("DNS lookup {} (local)", kServiceName), probeHost(ServiceWebDomain()), false);
}
std::vector<checkRecord> checkServerLookupDOH(const Configuration& config) {
  return lookupRow(fmt::format("DNS lookup {} (DOH)", config.ServerHost), probeHost(config.ServerHost), true);
}
std::vector<checkRecord> checkServerLookupLocal(const Configuration& config) {
  return lookupRow(fmt::format("DNS lookup {} (local)", config.ServerHost), probeHost(config.ServerHost), false);
}
std::vector<checkRecord> checkQryTideConnDOH() {
  return connectRow(fmt::format("Connect to {} (DOH)", kServiceName), ServiceWebDomain(), true);
}
std::vector<checkRecord> checkQryTideConnLocal() {
  return connectRow(fmt::format("Connect to {} (local)", kServiceName), ServiceWebDomain(), false);
}
std::vector<checkRecord> checkServerConnDOH(const Configuration& config) {
  return connectRow(fmt::format("Connect to {} (DOH)", config.ServerHost), config.ServerHost, true);
}
std::vector<checkRecord> checkServerConnLocal(const Configuration& config) {
  return connectRow(fmt::format("Connect to {} (local)", config.ServerHost), config.ServerHost, false);
}

std::vector<checkRecord> checkQuarrytideAuth(const Configuration& config) {
  // The two probes run one after the other, DOH first, because both set up the same service
  // client.
  auto rows = statusRow(fmt::format("Authenticate on {} (DOH)", kServiceName),
                        [&] { return checkQryTideAuth(config, true); });
  append(rows, statusRow(fmt::format("Authenticate on {} (local)", kServiceName),
                         [&] { return checkQryTideAuth(config, false); }));
  return rows;
}

std::vector<checkRecord> checkAuth(Configuration& config) {
  // The name is read first: the probes below run on the same configuration.
  const std::string host = config.ServerHost;
  auto rows = statusRow(fmt::format("Authenticate on {} (DOH)", host), [&] { return checkServerAuth(config, true); });
  append(rows, statusRow(fmt::format("Authenticate on {} (local)", host),
                         [&] { return checkServerAuth(config, false); }));
  return rows;
}

std::vector<checkRecord> executeChecks(Configuration& config) {
  // Without an account key the service rows are left out. With a key the table has 12 rows, six
  // for the service and six for the server; without one it has the six server rows.
  const bool account = !config.Key.empty();
  std::vector<checkRecord> rows;
  if (account) append(rows, checkQryTideLookupDOH());
  if (account) append(rows, checkQryTideLookupLocal());
  append(rows, checkServerLookupDOH(config));
  append(rows, checkServerLookupLocal(config));
  if (account) append(rows, checkQryTideConnDOH());
  if (account) append(rows, checkQryTideConnLocal());
  append(rows, checkServerConnDOH(config));
  append(rows, checkServerConnLocal(config));
  if (account) append(rows, checkQuarrytideAuth(config));
  // Kept last because it changes config.UseDOH and, when the server reports an earlier session,
  // prints a warning about it ahead of the table.
  append(rows, checkAuth(config));
  return rows;
}

void check(Command&, const Args&) {
  Configuration& config = DefaultConfig();
  // Checked before any probe, since the server rows need a configured host to work on.
  if (!config.IsValid()) {
    print("Error: tunnel does not appear configured correctly.\n");
    platform::exit_process(1);
  }
  const auto& o = Opts();
  // Trace files go to the configuration's folder unless the given log path is an existing folder;
  // a path that is missing or names a file is passed over without a message.
  std::string folder = ConfigDirOf(config.ConfigPath);
  if (!o.logPath.empty() && isFolder(o.logPath)) folder = o.logPath;
  // A trace that cannot be set up is reported, but the checks still run.
  if (auto st = trace::Init(folder, o.trace); !st) {
    print("Error: could not initialize trace logging - {}\n", st.error().message());
  }
  print("Running client and networks test, please wait...\n\n");
  print("Notes:\n* DOH - DNS-over-HTTPS (cloudflare)\n* Local - Using local DNS resolver and system settings\n\n\n");
  TableRecords table;
  // The table is printed only after every probe has finished, so messages printed by the probes
  // appear above it.
  for (auto& row : executeChecks(config)) table.emplace<checkRecord>(std::move(row));
  print(table.String() + "\n");
}

void InitCheckCmds() {
  auto& o = Opts();
  // The bootstrap is asked to set up the service client too. An unanswered ping there does not
  // keep check from running, so an unreachable service can still be diagnosed.
  MakeTopLevel("check", "Performs client and networks checks to help diagnose issues")
      .Flag("--trace", o.trace, trace::kDefaultLevel, "trace/debug logging level")
      .Flag("--log-path", o.logPath, "", "directoy path for logs: access, acme and tracing")
      .Run(initCommands(check, true));
}

}  // namespace qrytide::commands
