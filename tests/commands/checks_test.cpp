// The diagnostics command: the probes in the process against a local DNS-over-
// HTTPS resolver, the fake service and the fake edge, and the built program
// on a self-hosted configuration.
#include "commands/checks.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "commands/commands.h"
#include "commands/server.h"
#include "doh/dns.h"
#include "doh/doh.h"
#include "fakes/doh/fake_doh.h"
#include "fakes/edge.h"
#include "fakes/service/fake_service.h"
#include "platform/output.h"
#include "qrytide/config.h"
#include "support/cli_process.h"
#include "support/edge_on_loop.h"
#include "support/local_resolver.h"
#include "support/peer_process.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::commands {
namespace {

using namespace std::chrono_literals;
using platform::Task;

// "localhost" answers with an alias first; "127.0.0.1" is unknown to the
// resolver, so its lookup succeeds without an answer.
constexpr const char* kRecords = R"({
  "localhost 1": {"Status": 0, "Answer": [
      {"name": "localhost.", "type": 5, "TTL": 60, "data": "alias.doh.test."},
      {"name": "alias.doh.test.", "type": 1, "TTL": 60, "data": "127.0.0.1"}]}
})";

// The exact text with its line end: the test of the whole output uses its length to find where the
// result table begins.
const std::string kWarning =
    "Warning: the 'check' command authenticates with the server which terminates an existing tunnel session\n";

// The fake edge (HTTPS) on the process loop and the fake service (HTTP).
class EdgeAndService : public testing::EdgeOnProcessLoop {
 protected:
  void SetUp() override {
    // Shortened from the 1s that TearDown puts back, so that a test that goes through this pause
    // does not wait for it.
    detail::serverTryPause = 1ms;
    // The base has to run first: it makes the edge, whose port edgePort() reads when the
    // configuration is filled in.
    EdgeOnProcessLoop::SetUp();
    service = std::make_unique<fakes::FakeService>();
    service->setAccountKey("acct");
    DefaultConfig() = Configuration{};
    Opts() = Options{};
    Opts().tlsInsecure = true;  // the fake edge shows a certificate of a test CA
  }
  void TearDown() override {
    // The connection is closed while the edge and its loop are still up; the base's TearDown comes
    // after it for that reason.
    closeServerConnection();
    EdgeOnProcessLoop::TearDown();
    detail::serverTryPause = 1s;
    DefaultConfig() = Configuration{};
    Opts() = Options{};
  }
  // Reads the running edge, so it is valid between SetUp and TearDown.
  std::string edgePort() const { return std::to_string(edge->port()); }

  std::unique_ptr<fakes::FakeService> service;
};

class Checks : public EdgeAndService {
 protected:
  // One resolver answers for the whole suite. It is held by a plain static pointer, so
  // TearDownTestSuite has to delete it, and clears it so that no stale pointer remains.
  static void SetUpTestSuite() { resolver_ = new testing::FakeDoh(kRecords); }
  static void TearDownTestSuite() {
    delete resolver_;
    resolver_ = nullptr;
  }
  void SetUp() override {
    EdgeAndService::SetUp();
    // The current settings are read before they are replaced; the other way round, TearDown would
    // restore the fake resolver, which is deleted at the end of the suite.
    savedResolver_ = doh::Resolver();
    doh::SetResolver(resolver_->settings());
    // The system's lookups ask a name server port nobody listens on: names
    // outside the hosts file fail at once, on this machine.
    doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
    savedWebDomain_ = ServiceWebDomain();
    // The accessor gives a reference, so this assignment changes the host the service probes use.
    // It is a name and not an address because kRecords answers for "localhost", which lets the
    // lookup through DNS-over-HTTPS succeed.
    ServiceWebDomain() = "localhost:" + std::to_string(service->port());
    auto& c = DefaultConfig();
    c.Version = "v1.2.0";
    // An address, for which kRecords has no entry: the DNS-over-HTTPS lookup of the edge gives "No
    // Results" while the connections still work.
    c.ServerHost = "127.0.0.1:" + edgePort();
    c.ServerKey = "tunnel-key";
    c.ServiceEndpoint = "http://localhost:" + std::to_string(service->port());
  }
  // The process's settings are put back first and the base, which was set up first, is torn down
  // last.
  void TearDown() override {
    ServiceWebDomain() = savedWebDomain_;
    doh::SetNameServers("");
    doh::SetResolver(savedResolver_);
    EdgeAndService::TearDown();
  }

  static testing::FakeDoh* resolver_;
  doh::ResolverSettings savedResolver_;
  std::string savedWebDomain_;
};
testing::FakeDoh* Checks::resolver_ = nullptr;

// A result row without its duration, which changes from run to run and could not be compared. The
// stream operator lets a failed comparison print the rows in readable form.
struct Row {
  std::string name, result, value;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.name << ", " << r.result << ", " << r.value << "}";
  }
};

// The rows of an edge server reached at an address, after its lookup through
// DNS-over-HTTPS.
std::vector<Row> reachableEdgeRows(const std::string& host, const std::string& dohLookup) {
  return {
      {"DNS lookup " + host + " (DOH)", dohLookup, ""},
      {"DNS lookup " + host + " (local)", "Passed", "127.0.0.1"},
      {"Connect to " + host + " (DOH)", "Passed", ""},
      {"Connect to " + host + " (local)", "Passed", ""},
      {"Authenticate on " + host + " (DOH)", "Passed", ""},
      {"Authenticate on " + host + " (local)", "Passed", ""},
  };
}

std::vector<Row> rowsOf(const std::vector<checkRecord>& records) {
  std::vector<Row> out;
  for (const auto& r : records) out.push_back({r.TestName, r.Result, r.Value});
  return out;
}

TEST_F(Checks, EveryProbeGivesItsRowsInOrder) {
  // Nothing listens on this port, so a connection is refused at once. The number is part of the
  // expected message, which therefore has to be built at run time.
  const int closed = testing::freePort();
  const std::string refused = "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused";
  // The resolver does not know 127.0.0.1.
  const std::vector<Row> edgeRows = reachableEdgeRows(edgeHost, "No Results");
  // Weaves two lists of six rows into the order of the probes: lookups of the service, lookups of
  // the edge, connections of the service, connections of the edge, then the logins in the same
  // way. Both lists must have all six rows, as the indexes are not checked.
  auto withService = [&](std::vector<Row> service, std::vector<Row> edge) {
    return std::vector<Row>{service[0], service[1], edge[0], edge[1], service[2],
                            service[3], edge[2],    edge[3], service[4], service[5], edge[4], edge[5]};
  };
  struct Case {
    std::string name;
    std::function<void(Configuration&)> change;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"self-hosted: the edge server's rows alone", [](Configuration& c) { c.Unmanaged = true; }, edgeRows},
      {"an account key: the service's rows too, an alias answer first",
       [](Configuration& c) { c.Key = "acct"; },
       withService({{"DNS lookup Quarrytide (DOH)", "Passed", "alias.doh.test."},
                    {"DNS lookup Quarrytide (local)", "Passed", "127.0.0.1"},
                    {"Connect to Quarrytide (DOH)", "Passed", ""},
                    {"Connect to Quarrytide (local)", "Passed", ""},
                    {"Authenticate on Quarrytide (DOH)", "Passed", ""},
                    {"Authenticate on Quarrytide (local)", "Passed", ""}},
                   edgeRows)},
      {"a closed port and a key the service refuses",
       [&](Configuration& c) {
         // The two changes fail in different rows. The closed port goes into the web domain, which
         // the connection probes use, while ServiceEndpoint keeps pointing at the fake service, so
         // the logins still get an answer: that the account key is invalid.
         c.Key = "wrong";
         ServiceWebDomain() = "127.0.0.1:" + std::to_string(closed);
       },
       withService({{"DNS lookup Quarrytide (DOH)", "No Results", ""},
                    {"DNS lookup Quarrytide (local)", "Passed", "127.0.0.1"},
                    {"Connect to Quarrytide (DOH)", refused, ""},
                    {"Connect to Quarrytide (local)", refused, ""},
                    {"Authenticate on Quarrytide (DOH)", "invalid account key", ""},
                    {"Authenticate on Quarrytide (local)", "invalid account key", ""}},
                   edgeRows)},
      {"an edge host with a name, and a key the edge refuses",
       [&](Configuration& c) {
         // Leaves out the service's rows, so that the list holds the named edge host alone. The
         // name has a record, so here the lookup passes both ways, and it is the login that fails,
         // with the same text for both.
         c.Unmanaged = true;
         c.ServerHost = "localhost:" + edgePort();
         c.ServerKey = "other-key";
       },
       {{"DNS lookup localhost:" + edgePort() + " (DOH)", "Passed", "alias.doh.test."},
        {"DNS lookup localhost:" + edgePort() + " (local)", "Passed", "127.0.0.1"},
        {"Connect to localhost:" + edgePort() + " (DOH)", "Passed", ""},
        {"Connect to localhost:" + edgePort() + " (local)", "Passed", ""},
        {"Authenticate on localhost:" + edgePort() + " (DOH)", "invalid tunnel key", ""},
        {"Authenticate on localhost:" + edgePort() + " (local)", "invalid tunnel key", ""}}},
  };
  // Copied before the loop because both the cases and the probes write into the global
  // configuration.
  const Configuration base = DefaultConfig();
  const std::string webDomain = ServiceWebDomain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultConfig() = base;
    // Reset as well as the configuration: the case with the closed port changes this global, and
    // the next case would inherit it.
    ServiceWebDomain() = webDomain;
    c.change(DefaultConfig());
    platform::CapturedOutput out;
    auto rows = executeChecks(DefaultConfig());
    EXPECT_EQ(rowsOf(rows), c.rows);
    // The probes return their rows and print nothing themselves; the table is the command's work.
    EXPECT_EQ(out.text(), "");
    // After the last login no session may remain on the edge and no client in the process, or the
    // next case would start with a connection made under another configuration.
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(wirlet::client::DefaultClient(), nullptr);
    EXPECT_FALSE(DefaultConfig().UseDOH);  // the last probe's, in memory
  }
}

// A refused login names the edge's refusal in the row; the half-made client
// is dropped, so that the local probe does not reuse the DNS-over-HTTPS one.
TEST_F(Checks, AFailedEdgeLoginLeavesNoClient) {
  // The edge belongs to the process loop, so its script is changed through onEdge and not straight
  // from the test.
  onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "tunnel disabled"; });
  auto& c = DefaultConfig();
  // True selects the DNS-over-HTTPS way, as the flag checked at the end shows.
  auto st = checkServerAuth(c, true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("tunnel disabled"), std::string::npos) << st.error().message();
  EXPECT_EQ(wirlet::client::DefaultClient(), nullptr);
  // The flag stays as this probe set it even though the login failed, so a following probe cannot
  // count on finding it false.
  EXPECT_TRUE(c.UseDOH);
}

// The command's whole output: the warning and the previous session's table
// once for each edge login, all before the result table.
TEST_F(Checks, ThePreviousSessionIsShownBeforeTheTableForEachLogin) {
  testing::TempDir dir;
  auto& c = DefaultConfig();
  // Leaves the edge's two logins, one for each way of lookup, which is why the warning and the
  // session table are expected exactly twice.
  c.Unmanaged = true;
  c.ConfigPath = dir.file("config.json");
  // The trace file is expected in this folder at the end; the temporary folder keeps it away from
  // the working directory.
  c.DirPath = dir.str();
  wirlet::TunSession previous;
  previous.Host = "old-edge";
  previous.Client = {"v1.1.0", "linux", "mips", false};
  onEdge([&](fakes::FakeEdge& e) { e.script.previous = previous; });
  platform::CapturedOutput out;
  Command& cmd = Command::Make("check-probe", "");
  check(cmd, {});

  TableRecords session;
  session.emplace<tunSession>(previous);
  const std::string warned = kWarning + session.String() + "\n";
  const std::string text = out.text();
  const std::string notes =
      "Running client and networks test, please wait...\n\n"
      "Notes:\n* DOH - DNS-over-HTTPS (cloudflare)\n* Local - Using local DNS resolver and system settings\n\n\n";
  // Has to be an ASSERT: the offset used below lies within the text only if this whole beginning
  // is there, and substr throws when it starts past the end.
  ASSERT_TRUE(text.starts_with(notes + warned + warned)) << text;
  const std::string table = text.substr(notes.size() + 2 * warned.size());
  EXPECT_TRUE(table.starts_with("+---")) << table;
  // No third warning may follow; together with the check of the beginning this fixes the count at
  // two.
  EXPECT_EQ(table.find("Warning"), std::string::npos);
  EXPECT_TRUE(table.ends_with("+\n\n")) << table;
  EXPECT_NE(table.find("| Test Name "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("trace.log")));
  EXPECT_EQ(sessions(), 0u);
}

TEST(CheckRecord, TheDurationIsShownInWholeMilliseconds) {
  // Durations are cut off, not rounded: 999,999 ns shows "0" and 1,999,999 ns shows "1", while 10
  // s and 250 ms give "10250".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0"}, {999'999ns, "0"}, {1ms, "1"}, {1'999'999ns, "1"}, {10s + 250ms, "10250"}};
  for (const auto& [took, shown] : cases) {
    SCOPED_TRACE(shown);
    checkRecord r(took, "t", "Passed", "v");
    // The cells stand in the order of the headers, name before duration, although the constructor
    // takes the duration first.
    EXPECT_EQ(r.RowData(), (std::vector<std::string>{"t", shown, "Passed", "v"}));
  }
  EXPECT_EQ(checkRecord(0ns, "", "").Headers(),
            (std::vector<std::string>{"Test Name", "Duration (ms)", "Result", "Value"}));
}

TEST(CheckTargets, ALookupAsksForTheHostAndAConnectionKeepsAGivenPort) {
  struct Case {
    std::string host, lookup, dial;
  };
  // A lookup drops the port and the brackets; a connection adds 443 where no port is given. "::1"
  // is the hard one: its colons are not a port separator, so it must become "[::1]:443", whereas
  // "[::1]:8443" keeps its port and loses the brackets for the lookup alone.
  const std::vector<Case> cases = {
      {"edge.example", "edge.example", "edge.example:443"},
      {"edge.example:8443", "edge.example", "edge.example:8443"},
      {"10.0.0.1", "10.0.0.1", "10.0.0.1:443"},
      {"::1", "::1", "[::1]:443"},
      {"[::1]:8443", "::1", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(probeHost(c.host), c.lookup);
    EXPECT_EQ(probeAddress(c.host), c.dial);
  }
  // Reads the global itself, so it holds because the Checks fixture puts back the value it
  // replaced.
  EXPECT_EQ(ServiceWebDomain(), "api.quarrytide.com");  // the default endpoint's host
}

// A host that never answers ends the local connection probe at its limit with
// the system's timeout text.
TEST(CheckConnect, ASilentHostEndsTheLocalProbeWithATimeout) {
  boost::asio::io_context ctx;
  testing::SilentListener silent(ctx);
  // The call blocks until the probe's own limit has passed, so this test takes that long.
  auto st = connectToHostLocal("tcp", silent.address);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dial tcp " + silent.address + ": i/o timeout");
}

// ------------------------------------------------------------ the built program

class CheckCli : public EdgeAndService {
 protected:
  testing::CliResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    // Every run gets the test's configuration file, and the flag that lets it accept the fake
    // edge's certificate. Both go after the arguments of the caller, so these must not end in an
    // option that still wants a value.
    args.insert(args.end(), {"--config", config(), "--tls-insecure"});
    // Assigned, so a HOME given by the caller is replaced.
    env["HOME"] = home.str();
    auto r = testing::runCli(
        testing::withLocalResolver({.args = std::move(args), .env = std::move(env), .cwd = home.str()}, home.str()));
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  std::string config() const { return home.file("config.json"); }
};

TEST_F(CheckCli, AnIncompleteConfigurationEndsWithStatusOneAndNothingElse) {
  // The second case is not self-hosted; naming the fake service keeps its traffic on this machine.
  const std::string endpoint = "--service-endpoint=" + service->baseURL();
  // Each file lacks one thing: the first has a host but no serverKey, the second has both keys and
  // a host but no hostname.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"self-hosted without a key", R"({"version":"v1.2.0","unmanaged":true,"serverHost":"127.0.0.1:1"})"},
      {"hosted without a host name", R"({"version":"v1.2.0","key":"acct","serverKey":"k","serverHost":"e:1"})"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    testing::writeFile(config(), file);
    auto r = run({"check", endpoint});
    EXPECT_EQ(r.status, 1);
    // The comparison is with the whole output, so neither the notes nor a table may come before
    // the error.
    EXPECT_EQ(r.out, "Error: tunnel does not appear configured correctly.\n");
    EXPECT_EQ(testing::readFile(config()), file);
  }
}

// Self-hosted against the fake edge, with the DNS-over-HTTPS resolver set to a
// loopback port that never answers: its lookup fails within the resolver's
// bound, the edge (an address) is reached either way.
TEST_F(CheckCli, ASelfHostedConfigurationPrintsTheNotesAndSixRows) {
  boost::asio::io_context ctx;
  testing::SilentListener silent(ctx);
  const std::string host = edgeHost;
  const std::string file =
      R"({"version":"v1.2.0","unmanaged":true,"serverKey":"tunnel-key","serverHost":")" + host + "\"}";
  testing::writeFile(config(), file);
  testing::TempDir logs;
  // The variable points the child's resolver at the silent port. The log folder is separate from
  // the home folder, so a trace.log found there must have come from --log-path.
  auto r = run({"check", "--log-path", logs.str(), "--trace", "0"}, {{doh::kResolverEnv, silent.address}});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string notes =
      "Running client and networks test, please wait...\n\n"
      "Notes:\n* DOH - DNS-over-HTTPS (cloudflare)\n* Local - Using local DNS resolver and system settings\n\n\n";
  ASSERT_TRUE(r.out.starts_with(notes)) << r.out;
  // The table's rows: "| name | ms | result | value |".
  std::vector<Row> rows;
  std::istringstream lines(r.out.substr(notes.size()));
  // Border lines start with "+" and are skipped along with blank lines and the header row; what is
  // left are the result rows.
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ") || line.starts_with("| Test Name")) continue;
    std::vector<std::string> cells;
    // Starts after the leading "| ". A cell ends before the next " |", and the step of 3 jumps
    // over " | ": in "| ab | 5 |" the first cell is cut at 2, the bar is found at 4, and the next
    // cell starts at 7.
    for (std::size_t at = 2; at < line.size();) {
      auto bar = line.find(" |", at);
      if (bar == std::string::npos) break;
      auto cell = line.substr(at, bar - at);
      // Takes off the padding. For a blank cell find_last_not_of gives npos, and npos + 1 wraps to
      // 0, so the whole cell is erased, as wanted for an empty value.
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = bar + 3;
    }
    // Makes sure that the indexes used next exist. The second cell, the duration, is read but not
    // kept.
    ASSERT_EQ(cells.size(), 4u) << line;
    rows.push_back({cells[0], cells[2], cells[3]});
  }
  ASSERT_EQ(rows.size(), 6u) << r.out;
  // The lookup's own error: the query went to the resolver the variable names.
  const std::string query = "Get \"https://cloudflare-dns.com:" + std::to_string(silent.port) +
                            "/dns-query?name=127.0.0.1&type=1\": ";
  EXPECT_TRUE(rows[0].result.starts_with(query)) << rows[0].result;
  // The end of the lookup's error is not fixed, so the first result is compared with itself here
  // after its beginning was checked above; the other five rows are compared in full.
  EXPECT_EQ(rows, reachableEdgeRows(host, rows[0].result));
  EXPECT_TRUE(r.out.ends_with("+\n\n"));
  EXPECT_EQ(testing::readFile(config()), file);
  EXPECT_TRUE(std::filesystem::exists(logs.file("trace.log")));
  // The program has ended by now, and its two logins must have left no session on the edge.
  EXPECT_EQ(sessions(), 0u);
}

}  // namespace
}  // namespace qrytide::commands
