// The TCP rule commands on the built program: `tunnel tcp allocate`,
// `forward` and `release` against the fake edge server (the requests it got,
// and no session left behind), `clear` and `ls` on the file alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/files.h"
#include "commands/table.h"
#include "fakes/edge.h"
#include "qrytide/config.h"
#include "support/edge_cli.h"

namespace qrytide::commands {
namespace {

using testing::CliResult;
using testing::readFile;
using testing::writeFile;
using wirlet::PortServiceRule;

using fakes::api::kInfo;
using fakes::api::kAuth;
// Where the server is contacted, the tests expect the info and login requests first, then one of
// these two, then the logout.
constexpr const char* kAllocate = "/api/v1.0/port/allocate";
constexpr const char* kRelease = "/api/v1.0/port/release";
using fakes::api::kLogout;
// The fake edge hands out ports from here when the client names none.
constexpr int kFirstFreePort = 20000;

// Scripted into the fake as the session a login displaces, and also rendered by sessionTable(), so
// the output and the expectation start from the same values. Established stays unset.
const wirlet::TunSession kPrevious{.Host = "old-edge.example", .Uptime = std::chrono::seconds(90),
                                   .Client = {.Version = "v1.1.0", .OS = "linux", .Arch = "mips"}};

// Fixture for running the program against a fake edge server. A test usually writes the
// configuration, scripts the fake, runs one command, and then compares the output, the exit
// status, the requests and the file. The order matters: script() wipes the recorded requests, so
// it has to come before the run whose requests are checked.
class TcpRules : public testing::EdgeCli {
 protected:
  std::string config() const { return home.file("config.json"); }
  // A self-hosted configuration for the fake edge with the "ports" given
  // as JSON ("" for none).
  std::string withPorts(const std::string& ports, const std::string& key = "tunnel-key") const {
    // The ports text is spliced in as it stands, and an empty string leaves the key out
    // altogether. The result is compact JSON on one line, unlike the tab-indented file the clear
    // test expects from the program, so a byte comparison notices a rewrite even when the rules
    // are equal.
    return R"({"version":"v1.2.0","unmanaged":true,"serverKey":")" + key + R"(","serverHost":")" + edgeHost + "\"" +
           (ports.empty() ? "" : ",\"ports\":" + ports) + "}";
  }
  // Reads the rules back through the program's own decoder and copies them out from behind their
  // pointers, so that comparisons look at values and not at addresses.
  std::vector<PortServiceRule> ports() {
    Configuration c;
    EXPECT_TRUE(DecodeFile(config(), c).has_value());
    std::vector<PortServiceRule> out;
    for (const auto& p : c.Ports) out.push_back(*p);
    return out;
  }
  // Puts the command group in front and the configuration path behind, so {"release"} runs as
  // "tunnel tcp release --config" with the path of the test's file.
  CliResult tcp(std::vector<std::string> args) {
    args.insert(args.begin(), {"tunnel", "tcp"});
    args.insert(args.end(), {"--config", config()});
    return run(args);
  }
  // Takes the help text from the program itself, so the checks for missing flags hold without a
  // copy of the wording here.
  std::string usage(const std::string& command) { return tcp({command, "--help"}).out; }
  // The previous session's warning table as printTunSession prints it.
  static std::string sessionTable() {
    TableRecords t;
    t.emplace<tunSession>(kPrevious);
    return t.String() + "\n";
  }
  // Sets the fake's script and ports, and forgets its requests.
  void script(std::optional<wirlet::TunSession> previous, std::string refusal, std::vector<std::uint16_t> allocated) {
    // The callback captures by reference, and requests() reads its local right after such a call,
    // so both rely on onEdge having run the callback by the time it returns.
    onEdge([&](fakes::FakeEdge& e) {
      e.script.previous = previous;
      e.script.portRefusal = refusal;
      e.ports = allocated;
      // Without this the requests of the previous case would count towards the next one.
      e.requests.clear();
    });
  }
  // The rules afterwards, or (none) the file as it was before the run.
  void expectPorts(const std::optional<std::vector<PortServiceRule>>& after, const std::string& before) {
    if (after) {
      EXPECT_EQ(ports(), *after);
    } else {
      // Compares bytes rather than decoded rules, so a failed command may not even reformat the
      // file.
      EXPECT_EQ(readFile(config()), before);
    }
  }
  // Copies the full requests, for checks on method and body; the other tests get by with the
  // paths.
  std::vector<fakes::EdgeRequest> requests() {
    std::vector<fakes::EdgeRequest> out;
    onEdge([&](fakes::FakeEdge& e) { out = e.requests; });
    return out;
  }
};

TEST_F(TcpRules, AllocateAsksForAnyPortOrTheOneGivenAndRecordsIt) {
  // An existing rule is there so that the test can tell appending a rule from replacing the list.
  const std::string before = withPorts(R"([{"port":7001,"destination":"db","dstPort":5432}])");
  const PortServiceRule kept{.Port = 7001, .Destination = "db", .DstPort = 5432};
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::optional<wirlet::TunSession> previous;
    std::string refusal;
    std::string method, body;  // of the allocation request
    std::string out;
    int status;
    std::optional<int> added;  // the port of the new rule; none: the file is unchanged
  };
  // Without a port, or with 0, the request is a GET with the body "null"; any other port here is
  // sent by POST. Keep the order of the first two cases: the fake moves on to kFirstFreePort + 1
  // for the second, although script() has emptied its port list in between.
  const std::vector<Case> cases = {
      {"no port asks the server to choose", {}, std::nullopt, "", "GET", "null\n",
       "Allocated port " + std::to_string(kFirstFreePort) + "\n", 0, kFirstFreePort},
      {"a custom port of 0 is no port", {"--custom-port", "0"}, std::nullopt, "", "GET", "null\n",
       "Allocated port " + std::to_string(kFirstFreePort + 1) + "\n", 0, kFirstFreePort + 1},
      {"a custom port is sent in the body", {"--custom-port", "7100"}, std::nullopt, "", "POST", "{\"port\":7100}\n",
       "Allocated port 7100\n", 0, 7100},
      {"a previous session is shown first", {"--custom-port", "7101"}, kPrevious, "", "POST", "{\"port\":7101}\n",
       "Warning: port operations require authentication which terminates running sessions\n" + sessionTable() +
           "Allocated port 7101\n",
       0, 7101},
      {"a refusal carries the server's message", {}, std::nullopt, "no ports left", "GET", "null\n",
       "Error: no ports left\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), before);
    script(c.previous, c.refusal, {});
    std::vector<std::string> args = {"allocate"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliResult r = tcp(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    auto got = requests();
    // Fatal on purpose, as the lines below index up to got[3]; a shorter list would be read past
    // its end.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].path, kInfo);
    EXPECT_EQ(got[1].path, kAuth);
    EXPECT_EQ(got[2].path, kAllocate);
    EXPECT_EQ(got[2].method, c.method);
    EXPECT_EQ(got[2].body, c.body);
    // Holds for the refused allocation too: an error from the server must not skip the logout.
    EXPECT_EQ(got[3].path, kLogout);
    EXPECT_EQ(sessions(), 0u);
    if (c.added) {
      // The new rule goes after the kept one and has a port but no destination, which is what
      // makes it idle for a later forward.
      EXPECT_EQ(ports(), (std::vector<PortServiceRule>{kept, {.Port = *c.added}}));
    } else {
      EXPECT_EQ(readFile(config()), before);
    }
  }
}

TEST_F(TcpRules, ForwardReusesAnIdlePortBeforeItAllocatesOne) {
  const PortServiceRule forwarded{.Port = 7001, .Destination = "db", .DstPort = 5432};
  // A port is idle when it has no destination. Here 7002 and 7003 both qualify, and the first in
  // file order is taken.
  const std::string idle = withPorts(R"([{"port":7001,"destination":"db","dstPort":5432},{"port":7002},{"port":7003}])");
  // The only port has a destination, so a forward without a port must allocate one.
  const std::string busy = withPorts(R"([{"port":7001,"destination":"db","dstPort":5432}])");
  // Written once and in force for every case below, so the destinations of the other cases must
  // stay off this list.
  writeFile(home.file("policy.json"), R"({"destinations":{"blocked":["blocked.internal"]}})");
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::string> flags;
    std::string out;
    int status;
    std::vector<std::string> requests;
    std::optional<std::vector<PortServiceRule>> after;  // none: the file is unchanged
  };
  // Host names are matched and stored without regard to case: "Cache.Internal" is saved in lower
  // case and "Blocked.Internal" hits the lower-case policy entry. The blocked case starts from the
  // busy file, where an allocation would be needed, so its empty request list shows that the
  // policy is checked first.
  const std::vector<Case> cases = {
      {"the first idle port is used without the edge server", idle,
       {"--destination", "Cache.Internal", "--dstport", "6379"},
       "Using available port 7002 for TCP forwarding rule...\n\nTCP traffic rule added\n", 0, {},
       std::vector<PortServiceRule>{forwarded, {.Port = 7002, .Destination = "cache.internal", .DstPort = 6379},
                                    {.Port = 7003}}},
      {"no idle port: one is allocated", busy, {"--destination", "cache.internal", "--dstport", "6379"},
       "Allocated port " + std::to_string(kFirstFreePort) + " to forward traffic\n\nTCP traffic rule added\n", 0,
       {kInfo, kAuth, kAllocate, kLogout},
       std::vector<PortServiceRule>{forwarded,
                                    {.Port = kFirstFreePort, .Destination = "cache.internal", .DstPort = 6379}}},
      {"a named port replaces its destination", idle, {"--port", "7001", "--destination", "db2", "--dstport", "5433"},
       "TCP traffic rule added\n", 0, {},
       std::vector<PortServiceRule>{{.Port = 7001, .Destination = "db2", .DstPort = 5433}, {.Port = 7002},
                                    {.Port = 7003}}},
      {"a port without a rule", idle, {"--port", "9999", "--destination", "db", "--dstport", "1"},
       "Invalid port specified\n", 1, {}, std::nullopt},
      {"a destination the policy blocks is refused before anything else", busy,
       {"--destination", "Blocked.Internal", "--dstport", "1"},
       "\nWarning: traffic destination violates policy, exiting...\n", 1, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.before);
    script(std::nullopt, "", {});
    std::vector<std::string> args = {"forward"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliResult r = tcp(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // An empty list means the edge server was not contacted, as expected wherever the file already
    // has a usable port or the input is refused.
    EXPECT_EQ(paths(), c.requests);
    EXPECT_EQ(sessions(), 0u);
    expectPorts(c.after, c.before);
  }
  writeFile(config(), idle);
  // Leaving out the destination port prints the usage text and must not claim an idle port, though
  // two are free.
  EXPECT_EQ(tcp({"forward", "--destination", "db"}).out, usage("forward"));
  EXPECT_EQ(readFile(config()), idle);
}

TEST_F(TcpRules, ReleaseDropsEveryRuleOfThePortAndAlwaysLogsOut) {
  // Port 7001 appears twice, with and without a destination, on both sides of 7002. A release that
  // stopped at the first match would leave the last rule behind.
  const std::string dupes = withPorts(R"([{"port":7001,"destination":"db","dstPort":5432},{"port":7002},{"port":7001}])");
  const std::string released = "Released port 7001\n";
  struct Case {
    std::string name;
    std::string before;
    std::optional<wirlet::TunSession> previous;
    std::string refusal;
    // Kept apart from the file because the two can disagree: one case releases a port that the
    // server holds and the file does not list.
    std::vector<std::uint16_t> allocated;  // on the edge server
    std::string out;
    int status;
    std::vector<std::string> requests;
    std::optional<std::vector<PortServiceRule>> after;  // none: the file is unchanged
  };
  // A refused release still logs out, since the login succeeded. With the wrong key there is no
  // session to close, so the requests end at the login.
  const std::vector<Case> cases = {
      {"every duplicate goes", dupes, std::nullopt, "", {7001}, released, 0, {kInfo, kAuth, kRelease, kLogout},
       std::vector<PortServiceRule>{{.Port = 7002}}},
      {"a previous session is shown with its heading", dupes, kPrevious, "", {7001},
       "Warning: port operations require authentications and this terminates running sessions.\n\nSession:\n" +
           sessionTable() + released,
       0, {kInfo, kAuth, kRelease, kLogout}, std::vector<PortServiceRule>{{.Port = 7002}}},
      {"a port the file does not have is released all the same", withPorts(R"([{"port":7002}])"), std::nullopt, "",
       {7001}, released, 0, {kInfo, kAuth, kRelease, kLogout}, std::vector<PortServiceRule>{{.Port = 7002}}},
      {"a refusal ends with status 1 after the logout", dupes, std::nullopt, "port in use", {7001},
       "Error: port in use\n", 1, {kInfo, kAuth, kRelease, kLogout}, std::nullopt},
      {"a failed login ends before the release", withPorts("", "wrong-key"), std::nullopt, "", {7001},
       "Error: errors connecting to server - invalid tunnel key\n", 1, {kInfo, kAuth}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), c.before);
    script(c.previous, c.refusal, c.allocated);
    CliResult r = tcp({"release", "--port", "7001"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(paths(), c.requests);
    EXPECT_EQ(sessions(), 0u);
    expectPorts(c.after, c.before);
    // Rules are expected here just when the release succeeds. The fake then starts with 7001
    // alone, so its list has to end up empty; checking the file by itself would miss a port still
    // held by the server.
    if (c.after) {
      std::vector<std::uint16_t> left;
      onEdge([&](fakes::FakeEdge& e) { left = e.ports; });
      EXPECT_TRUE(left.empty());
    }
  }
  writeFile(config(), dupes);
  // The last case left its info and login requests behind, which would fail the empty-list check
  // below.
  forgetRequests();
  EXPECT_EQ(tcp({"release"}).out, usage("release"));
  EXPECT_EQ(paths(), std::vector<std::string>{});
}

TEST_F(TcpRules, ClearDetachesDestinationsAndLsListsTheRules) {
  // Port 7001 is listed twice, and just its first rule has a firewall, so the results show which
  // of the two was changed.
  const std::string before = withPorts(
      R"([{"port":7001,"destination":"db","dstPort":5432,"firewall":[{"sequence":1,"action":"drop","network":"0.0.0.0/0"}]},)"
      R"({"port":7002,"destination":"web","dstPort":80},{"port":7001,"destination":"db2","dstPort":5433}])");
  const wirlet::FwRuleList firewall{{{1, "drop", "0.0.0.0/0"}}};
  const PortServiceRule web{.Port = 7002, .Destination = "web", .DstPort = 80};
  const PortServiceRule db2{.Port = 7001, .Destination = "db2", .DstPort = 5433};
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string out;
    std::vector<PortServiceRule> after;
  };
  // Clearing wipes the destination and its port but keeps the rule, its port number and its
  // firewall. By port it stops at the first match, so db2 on the second 7001 survives, whereas
  // release drops every duplicate.
  const std::vector<Case> cases = {
      {"the first rule of the port, its firewall kept", {"--port", "7001"}, "Cleared rule\n",
       {{.Port = 7001, .Firewall = firewall}, web, db2}},
      {"every rule", {"--all"}, "Cleared all TCP traffic rules\n",
       {{.Port = 7001, .Firewall = firewall}, {.Port = 7002}, {.Port = 7001}}},
      {"a port without a rule still writes the file", {"--port", "9"},
       "Warning: TCP port not found, no rules cleared\n",
       {{.Port = 7001, .Destination = "db", .DstPort = 5432, .Firewall = firewall}, web, db2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), before);
    std::vector<std::string> args = {"clear"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliResult r = tcp(args);
    // Status 0 applies to the unknown port as well: that is a warning, not an error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(ports(), c.after);
    // rfind with position 0 tests for a prefix. The input was compact, so finding the indented
    // form proves that the file was written again, even in the case that changes no rule.
    EXPECT_EQ(readFile(config()).rfind("{\n\t\"version\": \"v1.2.0\",\n", 0), 0u);
  }
  writeFile(config(), before);
  EXPECT_EQ(tcp({"clear"}).out, usage("clear"));
  EXPECT_EQ(readFile(config()), before);

  TableRecords table;
  // Builds the expected table from the file in file order, so ls must neither sort the rules nor
  // merge the two for 7001.
  for (const auto& p : ports()) table.emplace<tcpRecord>(std::make_shared<const PortServiceRule>(p));
  EXPECT_EQ(tcp({"ls"}).out, table.String());
  writeFile(config(), withPorts(""));
  // With no rules the output is empty: no header and no border.
  EXPECT_EQ(tcp({"ls"}).out, "");
  // Nothing in this test resets the recorded requests, so this one check covers every clear and ls
  // run above.
  EXPECT_EQ(paths(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qrytide::commands
