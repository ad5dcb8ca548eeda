// The built program on the input a new user gets wrong: null entries in the
// rule lists, flags given as "--flag=", ports out of range, failed set-ups
// run again and again, a link where the configuration's temporary file goes.
// Each case is the command, the file before, the exit status, the output and
// the file after.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/files.h"
#include "qrytide/config.h"
#include "support/cli_home.h"

namespace qrytide::commands {
namespace {

namespace fs = std::filesystem;
using testing::CliResult;
using testing::ConfigCase;
using testing::readFile;
using testing::writeFile;

// Gives these tests their own suite name; the paths, run(), runCases() and usage() they call come
// from the shared fixture.
class BadInput : public testing::CliHome {};

using testing::kClientBlock;

TEST_F(BadInput, NullRuleEntriesAreNoRules) {
  const std::string nullMaps = R"({"version":"v1.2.0","unmanaged":true,"portmaps":[null]})";
  const std::string nullHttps = R"({"version":"v1.2.0","https":[null]})";
  const std::string nullPorts = R"({"version":"v1.2.0","ports":[null]})";
  const std::string allNull = R"({"version":"v1.2.0","unmanaged":true,"https":[null],"ports":[null],"portmaps":[null]})";
  // Adding a mapping rewrites the whole file with tabs. The null keeps its place and the new rule
  // goes after it; the positional 8080 is stored as "port" and the value of --port, 80, as
  // "dstPort".
  const std::string mapped =
      "{\n\t\"version\": \"v1.2.0\",\n\t\"unmanaged\": true,\n\t\"portmaps\": [\n\t\tnull,\n\t\t{\n\t\t\t\"port\": "
      "8080,\n\t\t\t\"dstPort\": 80,\n\t\t\t\"destination\": \"\",\n\t\t\t\"transport\": \"tcp\"\n\t\t}\n\t]\n}\n";
  // Apart from the added mapping, each case expects the same one-line JSON it started with, so
  // even a harmless rewrite with tabs would fail. Removing a port that is not mapped is a warning
  // with status 0, while a missing domain or an unallocated port ends with status 1.
  const std::vector<ConfigCase> cases = {
      {"info, null port mapping", nullMaps, {"info"}, kClientBlock, 0, nullMaps},
      {"info, null HTTP rule", nullHttps, {"info"}, kClientBlock, 0, nullHttps},
      {"info, null port rule", nullPorts, {"info"}, kClientBlock, 0, nullPorts},
      {"ports map ls", nullMaps, {"ports", "map", "ls"}, "", 0, nullMaps},
      {"ports map", nullMaps, {"ports", "map", "8080", "--port", "80"}, "Added local port map rule\n", 0, mapped},
      {"ports map rm of a port not mapped", nullMaps, {"ports", "map", "rm", "9000"},
       "Warning: mapping for local port 9000 not found\n", 0, nullMaps},
      {"tunnel http ls", allNull, {"tunnel", "http", "ls"}, "", 0, allNull},
      {"tunnel tcp ls", allNull, {"tunnel", "tcp", "ls"}, "", 0, allNull},
      {"tunnel http firewall ls", allNull, {"tunnel", "http", "firewall", "ls"}, "", 0, allNull},
      {"tunnel tcp firewall ls", allNull, {"tunnel", "tcp", "firewall", "ls"}, "", 0, allNull},
      {"tunnel http firewall allow on no rule", allNull,
       {"tunnel", "http", "firewall", "allow", "--domain", "x.example", "--network", "10.0.0.0/8"},
       "Error: domain x.example was not found in http traffic rules\n", 1, allNull},
      {"tunnel tcp forward to a port not allocated", allNull,
       {"tunnel", "tcp", "forward", "--port", "7001", "--destination", "db", "--dstport", "5432"},
       "Invalid port specified\n", 1, allNull},
  };
  runCases(cases);
}

// If "--host-header=" took the next argument as its value, RewriteHost would become
// "--letsencrypt" and UseLetsEnc would stay off. The checks on the saved rule catch both.
TEST_F(BadInput, AnEmptyValueAfterTheEqualsSignIsTheEmptyValue) {
  const std::string plain = R"({"version":"v1.2.0","unmanaged":true})";
  const std::vector<std::string> rule = {"tunnel", "http", "add", "--domain", "web.example", "--destination",
                                         "127.0.0.1", "--http", "8080"};
  struct Case {
    const char* name;
    std::vector<std::string> hostHeader;
  };
  const Case cases[] = {
      {"--host-header= leaves --letsencrypt a switch", {"--host-header=", "--letsencrypt"}},
      {"--host-header \"\" works as before", {"--host-header", "", "--letsencrypt"}},
      {"--flag= after the switch", {"--letsencrypt", "--host-header="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from a file without rules keeps the count below at exactly one for each case.
    writeFile(config(), plain);
    std::vector<std::string> args = rule;
    args.insert(args.end(), c.hostHeader.begin(), c.hostHeader.end());
    CliResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nHTTP/S traffic rule added\n");
    Configuration saved;
    ASSERT_TRUE(DecodeFile(config(), saved).has_value());
    ASSERT_EQ(saved.Https.size(), 1u);
    // An entry can be null, as the first test shows, so this has to stop the test before the entry
    // is dereferenced.
    ASSERT_TRUE(saved.Https[0]);
    EXPECT_EQ(saved.Https[0]->RewriteHost, "");
    EXPECT_TRUE(saved.Https[0]->UseLetsEnc);
    EXPECT_EQ(saved.Https[0]->Port, 8080);
  }

  // The policy file: the empty destination is no destination, the port is the port.
  writeFile(config(), plain);
  // Here a swallowed argument would make "--dstport" the destination and leave 80 on its own. Read
  // correctly, the port lands in the general "allowed" list and "destinations" stays empty.
  CliResult r = run({"policy", "allow", "add", "--destination=", "--dstport", "80"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nAdded rule to allow policy\n");
  EXPECT_EQ(readFile(policy()), "{\n\t\"ports\": {\n\t\t\"allowed\": [\n\t\t\t80\n\t\t]\n\t},\n\t\"destinations\": {}\n}\n");
}

TEST_F(BadInput, PortsOutOfRangeAreRefusedBeforeAnythingIsSentOrStored) {
  const std::string hosted = R"({"version":"v1.2.0","key":"k","hostname":"t.example","serverHost":"127.0.0.1:1"})";
  const std::string selfHosted = R"({"version":"v1.2.0","unmanaged":true,"serverHost":"127.0.0.1:1"})";
  // Builds the expected message from the value as typed and the name of the flag or argument. The
  // lower bound is 0 unless given: refused("0", "--api-port", 1) ends in "a port is a number from
  // 1 to 65535".
  auto refused = [](const std::string& value, const std::string& what, int min = 0) {
    return "Error: invalid port " + value + " for " + what + ": a port is a number from " + std::to_string(min) +
           " to 65535\n";
  };
  // The values include the nearest ones outside the range: -1 below 0, 65536 above 65535, and 0
  // where the minimum is 1. "-1" and "-5" are separate arguments, so they must be read as values
  // and not as flags.
  const std::vector<ConfigCase> cases = {
      {"release -1", hosted, {"tunnel", "tcp", "release", "--port", "-1"}, refused("-1", "--port"), 1, hosted},
      {"allocate 70000", hosted, {"tunnel", "tcp", "allocate", "--custom-port", "70000"},
       refused("70000", "--custom-port"), 1, hosted},
      {"forward to 65536", selfHosted,
       {"tunnel", "tcp", "forward", "--port", "7001", "--destination", "db", "--dstport", "65536"},
       refused("65536", "--dstport"), 1, selfHosted},
      {"an HTTP rule's port", selfHosted,
       {"tunnel", "http", "add", "--domain", "w.example", "--destination", "127.0.0.1", "--http", "100000"},
       refused("100000", "--http"), 1, selfHosted},
      {"a mapping's local port", selfHosted, {"ports", "map", "70000", "--port", "80"},
       refused("70000", "the local port", 1), 1, selfHosted},
      {"a mapping's service port", selfHosted, {"ports", "map", "8080", "--port", "-5"}, refused("-5", "--port"), 1,
       selfHosted},
      {"the gateway", selfHosted, {"gateway", "enable", "--http", "65536"}, refused("65536", "--http"), 1,
       selfHosted},
      {"the SOCKS listener", selfHosted, {"proxies", "socks", "listen", "--port", "99999"},
       refused("99999", "--port"), 1, selfHosted},
      {"the management API", selfHosted, {"start", "--api-port", "0"}, refused("0", "--api-port", 1), 1,
       selfHosted},
      {"a quick runner's port", selfHosted, {"tcp", "70000"}, refused("70000", "the port argument"), 1, selfHosted},
  };
  runCases(cases);
}

// A set-up that fails before it signs in leaves its first file: nothing but
// the version, or for the unattended set-up of `start` the settings it
// loaded. Run again, it must not move that over the backup.
TEST_F(BadInput, FailedSetUpsKeepTheBackupOfTheRealConfiguration) {
  // The unknown key and the one-line layout tell an untouched copy from a re-encoded one. The file
  // that `start` leaves has lost "unknownKey", so it can't pass for this text in the backup.
  const std::string precious = R"({"version":"v1.2.0","key":"PRECIOUS","unknownKey":1})";
  const std::string stub = "{\n\t\"version\": \"v1.2.0\"\n}\n";
  const std::string backup = config() + ".backup";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string first;  // the file each run leaves
  };
  const Case cases[] = {
      {"configure without input", {"configure", "--service-endpoint", "https://127.0.0.1:1"}, {}, stub},
      {"unmanaged configure against a server that does not answer",
       {"unmanaged", "configure", "--hostname", "127.0.0.1:1", "--registration", "X"}, {}, stub},
      {"start with the registration variables and a server that does not answer",
       {"start", "--service-endpoint", "https://127.0.0.1:1"},
       {{"WIRLET_HOSTNAME", "127.0.0.1:1"}, {"REGISTRATION_TOKEN", "X"}},
       "{\n\t\"version\": \"v1.2.0\",\n\t\"key\": \"PRECIOUS\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), precious);
    // Removing a file that does not exist is no error, so this also works before the first backup
    // has been made.
    fs::remove(backup);
    // The first run has to move the real configuration to the backup. The second and third find
    // only the leftover of the run before; moving that as well would replace the backup and fail
    // the last check.
    for (int i = 0; i < 3; ++i) {
      CliResult r = run(c.args, c.env);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(readFile(config()), c.first);
      EXPECT_EQ(readFile(backup), precious);
    }
  }
  // A real configuration is still moved aside, over an older backup.
  writeFile(config(), R"({"version":"v1.2.0","key":"NEWER"})");
  // The backup still holds the text from the loop, so an existing backup alone must not prevent
  // the move. The index picks the unmanaged set-up, which needs no environment variables; keep it
  // in step with the order of the cases.
  run(cases[1].args);
  EXPECT_EQ(readFile(backup), R"({"version":"v1.2.0","key":"NEWER"})");
}

TEST_F(BadInput, ALinkWhereTheTemporaryFileWentIsNotFollowed) {
  testing::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  writeFile(victim, "not yours");
  // Setting 0644 explicitly makes the later mode check independent of the umask. As the
  // configuration itself ends up 0600, a mode change that went through the link would show on this
  // file.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(victim, config() + ".tmp");
  writeFile(config(), R"({"version":"v1.2.0","unmanaged":true})");
  CliResult r = run({"ports", "map", "8080", "--port", "80"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Added local port map rule\n");
  EXPECT_EQ(readFile(victim), "not yours");
  EXPECT_EQ(testing::fileMode(victim), 0644);
  EXPECT_NE(readFile(config()).find("\"port\": 8080"), std::string::npos);
  // The link must survive as it was: renaming it into place would turn the configuration into a
  // link to the other file.
  EXPECT_TRUE(fs::is_symlink(config() + ".tmp"));
  EXPECT_EQ(testing::fileMode(config()), 0600);
}

TEST_F(BadInput, EverySubCommandsHelpListsTheGlobalOptions) {
  // The first element spells out its type because nested braces have none, and the loop could not
  // deduce the list's type from them.
  for (const std::vector<std::string> command : {std::vector<std::string>{"tunnel", "http", "add"},
                                                 {"ports", "map"}, {"info"}, {"policy"}}) {
    const std::string help = usage(command);
    SCOPED_TRACE(help);
    const auto global = help.find("\nGlobal options:\n");
    ASSERT_NE(global, std::string::npos);
    // The space after "--socks5" keeps "--socks5-auth" from matching in its place. The search
    // starts at the heading, so a flag mentioned only in the command's own part does not count.
    for (const char* flag : {"--config", "--tls-insecure", "--socks5 ", "--socks5-auth", "--service-endpoint"}) {
      EXPECT_NE(help.find(flag, global), std::string::npos) << flag;
    }
    EXPECT_EQ(help.find("is-updated"), std::string::npos);
  }
  // The root's own help lists them once, as its options.
  const std::string root = usage({});
  EXPECT_EQ(root.find("Global options"), std::string::npos);
  EXPECT_NE(root.find("--config"), std::string::npos);
}

}  // namespace
}  // namespace qrytide::commands
