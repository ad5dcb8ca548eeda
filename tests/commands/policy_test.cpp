// The destination policy on the command line: the test of a new rule's
// destination (in this process) and the `policy` commands (the built
// program, the file read back after each run).
#include "commands/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/bootstrap.h"
#include "commands/table.h"
#include "support/cli_home.h"

namespace qrytide::commands {
namespace {

using testing::CliResult;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

constexpr const char* kHostRefused = "\nWarning: traffic destination violates policy, exiting...\n";
constexpr const char* kPortRefused = "\nWarning: destination port violates policy, exiting...\n";

policy::Policy makePolicy(std::vector<std::string> allowedHosts, std::vector<std::string> blockedHosts,
                          std::vector<int> allowedPorts, std::vector<int> blockedPorts) {
  policy::Policy p;
  p.Destinations.Allowed = std::move(allowedHosts);
  p.Destinations.Blocked = std::move(blockedHosts);
  p.Ports.Allowed = std::move(allowedPorts);
  p.Ports.Blocked = std::move(blockedPorts);
  return p;
}

// ------------------------------------------------------------ enforcement

TEST(PolicyEnforcement, HostPortAndUpstreamURLAgainstThePolicy) {
  const auto onlyX = makePolicy({"x.example"}, {}, {}, {});
  const auto bothLists = makePolicy({"x.example"}, {"x.example"}, {9000}, {9000});
  const auto block443 = makePolicy({}, {}, {}, {443});
  const auto block80 = makePolicy({}, {}, {}, {80});
  const auto only8443 = makePolicy({}, {}, {8443}, {});
  const auto strict = makePolicy({"x.example"}, {"db.internal", "::1"}, {1}, {});
  struct Case {
    std::string name;
    const policy::Policy* policy;
    std::string host;
    int port;
    std::string url;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a host on both lists", &bothLists, " X.Example", 0, "", kHostRefused},
      {"a port on both lists", &bothLists, "", 9000, "", kPortRefused},
      {"an allow list passes an empty host", &onlyX, "", 0, "", std::nullopt},
      {"a host off the allow list", &onlyX, "y.example", 0, "", kHostRefused},
      {"https without a port is tested as 443", &block443, "", 0, "https://x.example/app", kPortRefused},
      {"http, in any case, without a port as 80", &block80, "", 0, "HTTP://x.example", kPortRefused},
      {"another scheme gets no port test", &strict, "", 0, "ftp://x.example/", std::nullopt},
      {"an explicit port is tested as written", &only8443, "", 0, "https://x.example:8443/", std::nullopt},
      {"an explicit port that is refused", &block443, "", 0, "http://x.example:443", kPortRefused},
      {"the URL's host, with a port", &strict, "", 0, "http://DB.internal:5432/", kHostRefused},
      {"an IPv6 literal is tested as its address", &strict, "", 0, "ftp://[::1]/", kHostRefused},
      {"an IPv6 literal with a port", &strict, "", 0, "http://[::1]:1/", kHostRefused},
      {"a URL that does not parse, whatever the policy", &onlyX, "x.example", 0, "http://x.example:port/",
       "Error: could not parse upstream URL to validate policy - parse \"http://x.example:port/\": invalid port "
       "\":port\" after host\n"},
      {"a host part that does not split", &onlyX, "", 0, "http://a:b:80/",
       "Error: could not parse upstream URL to validate policy - address a:b:80: too many colons in address\n"},
      // The scheme "localhost" with an opaque part: no host and no port to test.
      {"host:port without a scheme reads as a scheme", &strict, "", 0, "localhost:8080", std::nullopt},
      {"the destination is tested before the URL", &strict, "y.example", 0, "bad url:", kHostRefused},
      {"no policy file: everything passes", nullptr, "db.internal", 22, "http://x.example:port/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyRefusal(c.policy, c.host, c.port, c.url), c.refusal) << c.name;
  }
}

TEST(PolicyEnforcement, ARefusalEndsTheProcessWithStatusOne) {
  auto blocking = makePolicy({}, {"db.internal"}, {}, {5432});
  policyRef = &blocking;
  enforcePolicies("x.example", 80, "https://x.example");  // returns
  EXPECT_EXIT(enforcePolicies("db.internal", 0, ""), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(enforcePolicies("", 5432, ""), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(enforcePoliciesWithURL("http://x.example:5432"), ::testing::ExitedWithCode(1), "");
  policyRef = nullptr;
  enforcePolicies("db.internal", 5432, "http://db.internal:5432");
}

// ------------------------------------------------------------ commands

class PolicyCommands : public testing::CliHome {
 protected:
  void SetUp() override { writeFile(config(), "{\"version\":\"v1.2.0\"}\n"); }
};

constexpr const char* kNoPolicies = "Warning: no policies set, skipping...\n";

TEST_F(PolicyCommands, AddAndRemoveWriteTheFile) {
  const std::string compact = R"({"ports":{"blocked":[22]},"destinations":{"allowed":["api.example.com"]}})";
  const std::string both = "This command uses a destination or port, not both\n";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // policy.json; none = no file
    std::vector<std::string> args;
    std::string out;                    // "usage:..." = this text and the command's usage
    std::optional<std::string> after;   // none = no file
    std::vector<std::string> usageOf = {};
  };
  const std::vector<Case> cases = {
      {"a host is stored lower-cased and trimmed", std::nullopt,
       {"policy", "allow", "add", "--destination", "  Api.Example.COM \t"}, "\nAdded rule to allow policy\n",
       "{\n\t\"ports\": {},\n\t\"destinations\": {\n\t\t\"allowed\": [\n\t\t\t\"api.example.com\"\n\t\t]\n\t}\n}\n"},
      {"adding it again writes the file without a duplicate", compact,
       {"policy", "allow", "add", "--destination", "API.example.com"}, "\nAdded rule to allow policy\n",
       "{\n\t\"ports\": {\n\t\t\"blocked\": [\n\t\t\t22\n\t\t]\n\t},\n\t\"destinations\": {\n\t\t\"allowed\": "
       "[\n\t\t\t\"api.example.com\"\n\t\t]\n\t}\n}\n"},
      {"a port on an empty policy", std::nullopt, {"policy", "allow", "add", "--dstport", "8080"},
       "\nAdded rule to allow policy\n",
       "{\n\t\"ports\": {\n\t\t\"allowed\": [\n\t\t\t8080\n\t\t]\n\t},\n\t\"destinations\": {}\n}\n"},
      {"entries keep the order they were added in", R"({"ports":{"blocked":[22]}})",
       {"policy", "block", "add", "--dstport", "3"}, "\nAdded rule to block policy\n",
       "{\n\t\"ports\": {\n\t\t\"blocked\": [\n\t\t\t22,\n\t\t\t3\n\t\t]\n\t},\n\t\"destinations\": {}\n}\n"},
      {"both flags: nothing is written", compact,
       {"policy", "block", "add", "--destination", "x", "--dstport", "1"}, both, compact, {"policy", "block", "add"}},
      {"both flags on rm", compact, {"policy", "allow", "rm", "--destination", "x", "--dstport", "1"}, both,
       compact, {"policy", "allow", "rm"}},
      {"add with neither flag writes nothing", std::nullopt, {"policy", "block", "add"}, "", std::nullopt},
      {"rm with neither flag writes nothing", compact, {"policy", "block", "rm"}, "", compact},
      {"rm takes the host as typed, normalised", compact,
       {"policy", "allow", "rm", "--destination", " API.example.com"}, "\nRemoved rule from allow policy\n",
       "{\n\t\"ports\": {\n\t\t\"blocked\": [\n\t\t\t22\n\t\t]\n\t},\n\t\"destinations\": {}\n}\n"},
      {"rm of an entry that is not there still writes", compact, {"policy", "block", "rm", "--dstport", "80"},
       "\nRemoved rule from block policy\n",
       "{\n\t\"ports\": {\n\t\t\"blocked\": [\n\t\t\t22\n\t\t]\n\t},\n\t\"destinations\": {\n\t\t\"allowed\": "
       "[\n\t\t\t\"api.example.com\"\n\t\t]\n\t}\n}\n"},
      {"rm on no file starts from an empty policy", std::nullopt, {"policy", "block", "rm", "--dstport", "22"},
       "\nRemoved rule from block policy\n", "{\n\t\"ports\": {},\n\t\"destinations\": {}\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(policy());
    if (c.before) writeFile(policy(), *c.before);
    CliResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.usageOf.empty() ? c.out : c.out + usage(c.usageOf));
    if (c.after) {
      EXPECT_EQ(readFile(policy()), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(policy()));
    }
  }
  for (const auto& name : testing::folderNames(home.str())) EXPECT_FALSE(name.starts_with("policy.json.tmp")) << name;
}

TEST_F(PolicyCommands, ShowListsAllowedThenBlockedHostsBeforePorts) {
  EXPECT_EQ(run({"policy", "show"}).out, kNoPolicies);

  writeFile(policy(), "{}");
  EXPECT_EQ(run({"policy", "show"}).out, "");

  writeFile(policy(), R"({"destinations":{"blocked":["db.internal","b.example"],"allowed":["a.example"]},
                          "ports":{"blocked":[22],"allowed":[443,8443]}})");
  TableRecords rows;
  rows.emplace<policyRule>("Allow", "a.example", 0);
  rows.emplace<policyRule>("Allow", "", 443);
  rows.emplace<policyRule>("Allow", "", 8443);
  rows.emplace<policyRule>("Block", "db.internal", 0);
  rows.emplace<policyRule>("Block", "b.example", 0);
  rows.emplace<policyRule>("Block", "", 22);
  CliResult r = run({"policy", "show"});
  EXPECT_EQ(r.out, "Policies:\n" + rows.String() + "\n");
  EXPECT_NE(r.out.find("| Block    | --                 | 22                 |"), std::string::npos) << r.out;
}

TEST_F(PolicyCommands, ResetAsksOnTheTerminalUntilYesOrNo) {
  EXPECT_EQ(run({"policy", "reset"}).out, kNoPolicies);

  const std::string prompt = "\nRemove existing policies [y/n]: ";
  const std::string content = R"({"ports":{"allowed":[80]}})";
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // each after the prompt it answers
    int prompts;
    std::string end;                 // the output's last text
    int status;
    bool fileKept;
  };
  const std::vector<Case> cases = {
      {"y deletes the file", {" Y \n"}, 1, "\nDone\n", 0, false},
      {"N ends with status 1 and keeps it", {"N\n"}, 1, "N\n", 1, true},
      {"yes asks again", {"yes\n", "y\n"}, 2, "\nDone\n", 0, false},
      {"end of input is an internal error", {"\x04"}, 1, "Error: internal error - EOF\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(policy(), content);
    auto p = start({"policy", "reset"});
    std::string seen;
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      seen += prompt;
      ASSERT_TRUE(p->waitForOutput(seen)) << p->out();
      p->write(c.typed[i]);
      seen += c.typed[i] == "\x04" ? "" : c.typed[i];
    }
    CliResult r = p->wait();
    EXPECT_EQ(r.status, c.status);
    std::size_t count = 0;
    for (auto at = r.out.find(prompt); at != std::string::npos; at = r.out.find(prompt, at + 1)) ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(c.prompts)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.end)) << r.out;
    EXPECT_EQ(fs::exists(policy()), c.fileKept);
    if (c.fileKept) {
      EXPECT_EQ(readFile(policy()), content);
    }
  }
}

TEST_F(PolicyCommands, ABrokenPolicyFileStopsTheCommandBeforeItRuns) {
  writeFile(policy(), "{\"destinations\": {\"allowed\": \"x\"}}");
  CliResult r = run({"policy", "allow", "add", "--dstport", "80"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Using path '" + policy() + "' for policy:\n\nError: json: cannot unmarshal string into Go ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("Added"), std::string::npos);
  EXPECT_EQ(readFile(policy()), "{\"destinations\": {\"allowed\": \"x\"}}");
}

}  // namespace
}  // namespace qrytide::commands
