// The firewall commands of both rule kinds (`tunnel http firewall ...` and
// `tunnel tcp firewall ...`) on the built program: one table of cases run
// against an HTTP rule and a TCP rule with the same three entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/files.h"
#include "commands/table.h"
#include "qrytide/config.h"
#include "support/cli_home.h"

namespace qrytide::commands {
namespace {

using testing::CliResult;
using testing::readFile;
using testing::writeFile;
using wirlet::FwRule;

// The entries every case starts from, stored out of order.
constexpr const char* kEntries =
    R"([{"sequence":2,"action":"drop","network":"10.2.0.0/16"},)"
    R"({"sequence":1,"action":"allow","network":"10.1.0.0/16"},)"
    R"({"sequence":3,"action":"allow","network":"fd00::/64"}])";
const FwRule kOne{1, "allow", "10.1.0.0/16"}, kTwo{2, "drop", "10.2.0.0/16"}, kThree{3, "allow", "fd00::/64"};

// One rule kind: the command group, how a rule is named, and the file.
struct Kind {
  std::string group;             // "http" or "tcp"
  std::vector<std::string> rule;  // the flags that name the rule with the entries
  std::vector<std::string> other;  // the flags that name a rule that does not exist
  std::string notFound;          // the refusal of allow and drop for `other`
  std::string config;            // the rule with the entries, another rule before it
};

const Kind kHttp{"http",
                 {"--domain", "a.example"},
                 {"--domain", "A.example"},  // domains are matched exactly
                 "Error: domain A.example was not found in http traffic rules\n",
                 std::string(R"({"version":"v1.2.0","https":[{"domain":"b.example","secure":true},)") +
                     R"({"domain":"a.example","secure":true,"firewall":)" + kEntries + "}]}"};
const Kind kTcp{"tcp",
                {"--port", "7001"},
                {"--port", "7002"},
                "Error: port 7002 is not a valid (allocated) port\n",
                std::string(R"({"version":"v1.2.0","ports":[{"port":7000},)") +
                    R"({"port":7001,"destination":"db","dstPort":5432,"firewall":)" + kEntries + "}]}"};

class Firewall : public testing::CliHome {
 protected:
  // The entries of the second rule of the kind, as stored.
  std::vector<FwRule> entries(const Kind& kind) {
    Configuration c;
    EXPECT_TRUE(DecodeFile(config(), c).has_value());
    const auto& list = kind.group == "http" ? c.Https.at(1)->Firewall : c.Ports.at(1)->Firewall;
    return list.Rules;
  }
};

TEST_F(Firewall, AllowDropAndRmOnBothRuleKinds) {
  struct Case {
    std::string name;
    std::vector<std::string> command;  // after "tunnel <group> firewall"
    bool named;                        // the rule is named with `rule` (else `other`)
    std::vector<std::string> flags;
    std::string out;  // "not found": the kind's refusal
    int status;
    std::optional<std::vector<FwRule>> after;  // none: the file is not touched
    bool usage = false;
  };
  const std::string notFound = "not found";
  const std::vector<Case> cases = {
      {"allow sorts and appends after the last sequence", {"allow"}, true, {"--network", "10.0.0.0/8"}, "", 0,
       std::vector<FwRule>{kOne, kTwo, kThree, {4, "allow", "10.0.0.0/8"}}},
      {"drop at 2 moves the later entries up", {"drop"}, true, {"--network", "10.9.0.0/16", "--seq", "2"}, "", 0,
       std::vector<FwRule>{kOne, {2, "drop", "10.9.0.0/16"}, {3, "drop", "10.2.0.0/16"}, {4, "allow", "fd00::/64"}}},
      {"a position past the end is appended with it", {"allow"}, true, {"--network", "::/0", "--seq", "9"}, "", 0,
       std::vector<FwRule>{kTwo, kOne, kThree, {9, "allow", "::/0"}}},
      {"the network is stored as typed", {"drop"}, true, {"--network", "10.1.2.3/8"}, "", 0,
       std::vector<FwRule>{kOne, kTwo, kThree, {4, "drop", "10.1.2.3/8"}}},
      {"a bare address is refused", {"allow"}, true, {"--network", "10.0.0.1"},
       "Error: invalid CIDR address: 10.0.0.1\n", 1, std::nullopt},
      {"an unknown rule is refused before the network is read", {"drop"}, false, {"--network", "x"}, notFound, 1,
       std::nullopt},
      {"allow without a network prints the usage", {"allow"}, true, {}, "", 0, std::nullopt, true},
      {"rm of a sequence past the entries changes nothing", {"rm"}, true, {"--seq", "5"},
       "Firewall rule with sequence number '5' not found\n", 0, std::nullopt},
      {"rm 2 renumbers the rest", {"rm"}, true, {"--seq", "2"}, "", 0,
       std::vector<FwRule>{kOne, {2, "allow", "fd00::/64"}}},
      {"rm --all wins over --seq", {"rm"}, true, {"--all", "--seq", "9"}, "", 0, std::vector<FwRule>{}},
      {"rm --all of an unknown rule names sequence 0", {"rm"}, false, {"--all"},
       "Firewall rule with sequence number '0' not found\n", 0, std::nullopt},
      {"rm of an unknown rule names the sequence", {"rm"}, false, {"--seq", "2"},
       "Firewall rule with sequence number '2' not found\n", 0, std::nullopt},
      {"rm without a sequence prints the usage", {"rm"}, true, {}, "", 0, std::nullopt, true},
  };
  for (const Kind& kind : {kHttp, kTcp}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.group + ": " + c.name);
      writeFile(config(), kind.config);
      std::vector<std::string> args = {"tunnel", kind.group, "firewall"};
      args.insert(args.end(), c.command.begin(), c.command.end());
      const auto& rule = c.named ? kind.rule : kind.other;
      args.insert(args.end(), rule.begin(), rule.end());
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      CliResult r = run(args);
      EXPECT_EQ(r.status, c.status);
      std::vector<std::string> command = {"tunnel", kind.group, "firewall"};
      command.insert(command.end(), c.command.begin(), c.command.end());
      EXPECT_EQ(r.out, c.usage ? usage(command) : c.out == notFound ? kind.notFound : c.out);
      if (c.after) {
        EXPECT_EQ(entries(kind), *c.after);
      } else {
        EXPECT_EQ(readFile(config()), kind.config);
      }
    }
  }
}

TEST_F(Firewall, LsListsTheEntriesOfEveryRuleInStoredOrder) {
  const FwRule extra{1, "drop", "0.0.0.0/0"};
  writeFile(config(), R"({"version":"v1.2.0","https":[{"domain":"a.example","secure":true,"firewall":)" +
                          std::string(kEntries) + R"(},{"domain":"b.example","secure":true},)" +
                          R"({"domain":"c.example","secure":true,"firewall":[{"sequence":1,"action":"drop",)" +
                          R"("network":"0.0.0.0/0"}]}],"ports":[{"port":7001,"firewall":)" + kEntries + "}]}");
  TableRecords http, tcp;
  for (const auto& fw : {kTwo, kOne, kThree}) http.emplace<httpFirewall>("a.example", fw);
  http.emplace<httpFirewall>("c.example", extra);
  for (const auto& fw : {kTwo, kOne, kThree}) tcp.emplace<tcpFirewall>(7001, fw);
  EXPECT_EQ(run({"tunnel", "http", "firewall", "ls"}).out, http.String());
  EXPECT_EQ(run({"tunnel", "tcp", "firewall", "ls"}).out, tcp.String());

  writeFile(config(), R"({"version":"v1.2.0","https":[{"domain":"a.example","secure":true}],"ports":[{"port":1}]})");
  EXPECT_EQ(run({"tunnel", "http", "firewall", "ls"}).out, "");
  EXPECT_EQ(run({"tunnel", "tcp", "firewall", "ls"}).out, "");
}

}  // namespace
}  // namespace qrytide::commands
