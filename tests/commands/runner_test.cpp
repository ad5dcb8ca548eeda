// The runner's reports in-process: the tables of a relay reply with their
// titles and notices, the port mappings, the certificate wait against a
// scripted ACME status, the severed-time text and the one-shot latch.
#include "commands/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "commands/server.h"
#include "platform/output.h"

namespace qrytide::commands {
namespace {

using namespace std::chrono_literals;
using wirlet::HttpServiceResponse;
using wirlet::HttpServiceRule;
using wirlet::PortServiceResponse;

// Only the domain and the ACME flag vary; destination and port are fixed, so rows in the expected
// tables differ by domain alone.
HttpServiceRule site(std::string domain, bool acme = false) {
  return {.Domain = std::move(domain), .Destination = "127.0.0.1", .Port = 8080, .UseLetsEnc = acme};
}

// Builds the expected text through the record types the runner prints with. The fold adds the rows
// in argument order, one constructor argument per row.
template <class Kind, class... Rows>
std::string table(Rows... rows) {
  TableRecords t;
  (t.emplace<Kind>(rows), ...);
  return t.String();
}

// The same for HTTP rules paired with a message. An httpRecord takes the rule alone and its
// message is dropped; other kinds take both. The choice is made at compile time, so a kind needs
// only the constructor that its own branch calls.
template <class Kind>
std::string tableOf(const std::vector<std::pair<HttpServiceRule, std::string>>& rows) {
  TableRecords t;
  for (const auto& [rule, message] : rows) {
    if constexpr (std::is_same_v<Kind, httpRecord>) {
      t.emplace<Kind>(std::make_shared<const HttpServiceRule>(rule));
    } else {
      t.emplace<Kind>(std::make_shared<const HttpServiceRule>(rule), message);
    }
  }
  return t.String();
}

const std::string kUnverifiedNotice =
    "\nSome domains are not verified and cannot be serviced, check " + DomainVerificationGuide +
    " for more information and tips on how to resolve this issue.\n\n";
// The two spaces before "Free" are part of the compared text.
const std::string kPlanNotice =
    "\nSome domains could not have their traffic rules applied because of plan limitations.  Free plans cannot "
    "utilize HTTPS.\n\n";

// An entry with Status set goes to the running table, the others to the failed table with their
// message. At most one notice follows, chosen over all the failed entries together.
TEST(RunnerReports, HttpEntriesSplitIntoRunningAndFailedTablesWithTheRightNotice) {
  const auto a = site("a.example.test"), b = site("b.example.test"), c = site("c.example.test");
  const std::string running = "Running HTTP services:\n" + tableOf<httpRecord>({{a, ""}}) + "\n";
  struct Case {
    const char* name;
    std::vector<HttpServiceResponse> entries;
    std::string out;
  };
  // In the second case b carries both flags and still gets the unverified notice. In the fourth
  // the flags sit on separate entries, with the plan-limited one first, and the result is the
  // same, so neither combination nor position changes the choice.
  const std::vector<Case> cases = {
      {"running only", {{.Http = a, .Status = true}}, running},
      {"an unverified refusal after a running rule",
       {{.Http = a, .Status = true}, {.Http = b, .DomainUnverified = true, .PlanLimitation = true, .Message = "nv"}},
       running + "\nHTTP services that failed to start:\n" + tableOf<httpInactiveRecord>({{b, "nv"}}) + "\n" +
           kUnverifiedNotice},
      {"a plan-limited refusal alone: no empty line first",
       {{.Http = c, .PlanLimitation = true, .Message = "plan"}},
       "HTTP services that failed to start:\n" + tableOf<httpInactiveRecord>({{c, "plan"}}) + "\n" + kPlanNotice},
      {"any unverified entry wins over a plan-limited one",
       {{.Http = c, .PlanLimitation = true, .Message = "plan"}, {.Http = b, .DomainUnverified = true, .Message = "nv"}},
       "HTTP services that failed to start:\n" + tableOf<httpInactiveRecord>({{c, "plan"}, {b, "nv"}}) + "\n" +
           kUnverifiedNotice},
      {"an unmarked refusal has no notice",
       {{.Http = c, .Message = "refused"}},
       "HTTP services that failed to start:\n" + tableOf<httpInactiveRecord>({{c, "refused"}}) + "\n"},
      {"no entries print nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps one case's text out of the next comparison.
    platform::CapturedOutput out;
    printTunHttps({.Status = true, .Https = c.entries});
    EXPECT_EQ(out.text(), c.out);
  }
}

TEST(RunnerReports, PortEntriesShowOnlyConfiguredPortsAndMappingsComeFromTheConfiguration) {
  Configuration config;
  auto rule = [](int port, std::string dest, int dstPort) {
    return std::make_shared<const wirlet::PortServiceRule>(
        wirlet::PortServiceRule{.Port = port, .Destination = std::move(dest), .DstPort = dstPort});
  };
  // A later rule with the same port wins.
  config.Ports = {rule(7001, "10.0.0.1", 22), rule(7002, "10.0.0.2", 80), rule(7001, "10.0.0.9", 2222)};
  platform::CapturedOutput out;
  printTunPorts({.Ports = {PortServiceResponse{.Port = 7001, .Status = true}, PortServiceResponse{.Port = 7999, .Status = true},
                           PortServiceResponse{.Port = 7002, .Message = "port in use"}}},
                config);
  TableRecords failed;
  failed.emplace<tcpInactiveRecord>(config.Ports[1], "port in use");
  EXPECT_EQ(out.text(), "Running TCP services:\n" + table<tcpRecord>(config.Ports[2]) +
                            "\nTCP services that failed to start:\n" + failed.String() + "\n");

  platform::CapturedOutput maps;
  // Without mappings not even the title is printed. The same capture then serves the second call.
  printPortMaps(config);
  EXPECT_EQ(maps.text(), "");
  auto mapping = [](int listen) {
    return std::make_shared<const wirlet::PortMapRule>(
        wirlet::PortMapRule{.ListenPort = listen, .DstPort = 5432, .Destination = "db.internal", .Transport = "tcp"});
  };
  config.PortMappings = {mapping(15432), mapping(15433)};
  printPortMaps(config);
  EXPECT_EQ(maps.text(),
            "\nRunning Port-Mapping services:\n" + table<portMapRecord>(config.PortMappings[0], config.PortMappings[1]) +
                "\n");
}

// The clock of the time's own zone is shown and seconds are cut, not rounded: 07:09:59 at an
// offset of 3600 seconds reads 07:09, neither 07:10 nor 06:09. The hour is padded to two digits,
// the day is not.
TEST(RunnerReports, TheSeveredTimeReadsMonthDayYearAtHoursAndMinutes) {
  EXPECT_EQ(severedTime(platform::Time::date(2006, 1, 2, 15, 4, 5, 0)), "Jan 2, 2006 @ 15:04");
  EXPECT_EQ(severedTime(platform::Time::date(2025, 11, 30, 7, 9, 59, 0, 3600, "CET")), "Nov 30, 2025 @ 07:09");
}

// The certificate wait against scripted answers: each domain becomes
// available after the number of questions given (-1: never).
struct ScriptedAcme {
  std::map<std::string, int> questionsUntilReady;
  // Counted by the available callback, so a test can tell afterwards how often each domain was
  // asked.
  std::map<std::string, int> asked;
  platform::Time expiry = platform::Time::date(2031, 5, 6, 7, 8, 0, 0);

  // Both callbacks reach this object through a captured pointer, so it must outlive the wait. They
  // are also coroutines that read their captures from the lambda object, which means the CertWait
  // has to live until their tasks are done.
  CertWait wait(std::chrono::milliseconds limit) {
    return {.step = 5ms,
            .limit = limit,
            .available = [this](std::string d) -> platform::Task<bool> {
              int n = ++asked[d];
              // The lookup checks with count first, so a domain missing from the script counts as
              // never ready. With a value of 2, the first question has n = 1 and gets no; the
              // second gets yes, as would later ones.
              int ready = questionsUntilReady.count(d) ? questionsUntilReady[d] : -1;
              co_return ready >= 0 && n >= ready;
            },
            .expiration = [this](std::string) -> platform::Task<platform::Time> { co_return expiry; }};
  }
};

HttpRule rulePtr(HttpServiceRule r) { return std::make_shared<const HttpServiceRule>(std::move(r)); }

// Four rules give two rows: the domain listed twice is asked and shown once, and the rule without
// ACME is skipped.
TEST(RunnerReports, TheCertificateWaitShowsOneRowPerDomainAndGivesUpAtItsLimit) {
  ScriptedAcme acme;
  acme.questionsUntilReady = {{"a.example.test", 2}};
  const std::vector<HttpRule> rules = {rulePtr(site("a.example.test", true)), rulePtr(site("a.example.test", true)),
                                       rulePtr(site("b.example.test", true)), rulePtr(site("plain.example.test"))};
  platform::CapturedOutput out;
  // A limit of a hundred steps, so that a loaded machine still asks b more than twice.
  ProcessLoop().run(printCertsLE(rules, acme.wait(500ms)));
  // At the limit b is still unavailable, so its row has two dashes for a status and no expiry.
  EXPECT_EQ(out.text(), "Certificates from LetsEncrypt:\n" +
                            table<certLE>(certLE("a.example.test", "Available", acme.expiry),
                                          certLE("b.example.test", "--")) +
                            "\n");
  // Once available, a domain is not asked again; the other is asked until the limit.
  EXPECT_EQ(acme.asked["a.example.test"], 2);
  // The other domain was ready at its second question, so a third one for b shows that the wait
  // went on for b alone.
  EXPECT_GT(acme.asked["b.example.test"], 2);
  EXPECT_EQ(acme.asked.count("plain.example.test"), 0u);

  // Every domain ready: the wait ends at once, well before its limit.
  ScriptedAcme ready;
  ready.questionsUntilReady = {{"a.example.test", 1}};
  platform::CapturedOutput quick;
  // With a limit of one hour, a wait that failed to stop at the first yes would hang the test
  // instead of passing slowly.
  ProcessLoop().run(printCertsLE({rules[0]}, ready.wait(std::chrono::hours(1))));
  EXPECT_EQ(quick.text(), "Certificates from LetsEncrypt:\n" +
                              table<certLE>(certLE("a.example.test", "Available", ready.expiry)) + "\n");

  // No ACME rule: nothing is asked or printed.
  ScriptedAcme none;
  platform::CapturedOutput silent;
  ProcessLoop().run(printCertsLE({rules[3]}, none.wait(std::chrono::hours(1))));
  EXPECT_EQ(silent.text(), "");
  EXPECT_TRUE(none.asked.empty());
}

// The latch keeps the value of the first release and ignores later ones.
TEST(RunnerDoneTest, TheFirstReleaseWinsInEitherOrder) {
  // Both values take a turn at being first, so a latch that favoured true or false would fail one
  // round.
  for (bool first : {true, false}) {
    RunnerDone done;
    // Starts as the opposite of the expected value, so a waiter that stored nothing cannot pass.
    std::atomic<bool> got{!first};
    std::thread waiter([&] { got = done.wait(); });
    std::thread a([&] { done.release(first); });
    // Joining here, before the second thread exists, is what makes release(first) the earlier one.
    // The waiter may wake before or after the second release and must see the same value.
    a.join();
    std::thread b([&] { done.release(!first); });
    b.join();
    waiter.join();
    EXPECT_EQ(got.load(), first);
    EXPECT_EQ(done.wait(), first);  // a later wait returns at once
  }
}

}  // namespace
}  // namespace qrytide::commands
