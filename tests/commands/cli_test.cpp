// The built program: the command tree, the bootstrap before a command, and
// the hand-off to a downloaded release.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace qrytide::commands {
namespace {

using testing::CliResult;
using testing::fileMode;
using testing::CliRun;
using testing::readFile;
using testing::runCli;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// A run of the program with HOME in a folder of the test's own.
class Cli : public ::testing::Test {
 protected:
  CliResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace does not replace an existing key, so a test can pass its own HOME, even an empty
    // one, and keep it.
    env.emplace("HOME", home.str());
    auto r = runCli({.args = std::move(args), .env = std::move(env), .cwd = home.str()});
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  // Gets the help text from the program itself. Tests compare one run with another instead of with
  // a copy of the text, so rewording the help does not break them. An empty command gives the
  // root's usage.
  std::string usage(std::vector<std::string> command) {
    command.push_back("--help");
    return run(command).out;
  }
  TempDir home;
};

// ------------------------------------------------------------ the harness itself

TEST(CliHarness, FeedsInputOffersATerminalAndKillsAHungRun) {
  using std::chrono::milliseconds;
  // cat ends when its input does, so a normal end shows that the harness also closes the input
  // after sending it.
  auto piped = runCli({.binary = "/bin/cat", .input = "typed\n"});
  EXPECT_EQ(piped.out, "typed\n");
  EXPECT_EQ(piped.status, 0);

  // The script prints its mark if both input and output are terminals, then waits for one line.
  testing::CliProcess tty({.binary = "/bin/sh",
                           .args = {"-c", "test -t 0 && test -t 1 && echo on-a-tty; read line; echo \"got $line\""},
                           .pty = true});
  // The mark is awaited before anything is typed; if it does not come, the ASSERT ends the test
  // instead of writing to a shell that is not ready.
  ASSERT_TRUE(tty.waitForOutput("on-a-tty\n"));
  tty.write("hello\n");
  auto r = tty.wait();
  // Searched for and not compared whole, as a terminal can echo the typed line into the output
  // too.
  EXPECT_NE(r.out.find("got hello\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);

  // The command would sleep for 30 seconds and the limit is 300 ms, so the run can end early by
  // the harness's kill alone.
  auto hung = runCli({.binary = "/bin/sleep", .args = {"30"}, .limit = milliseconds(300)});
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.signal, SIGKILL);
}

// ------------------------------------------------------------ command tree

TEST_F(Cli, GroupsAloneAndHelpPrintTheCommandsUsage) {
  const std::string rootUsage = usage({});
  EXPECT_NE(rootUsage.find("qrytide is the client application for Quarrytide"), std::string::npos);
  EXPECT_NE(rootUsage.find("Usage: qrytide"), std::string::npos);
  EXPECT_NE(rootUsage.find("--service-endpoint"), std::string::npos);
  // The flag exists, as a later test passes it, but it is hidden from the help.
  EXPECT_EQ(rootUsage.find("is-updated"), std::string::npos);
  for (const char* command : {"info", "version", "tunnel", "policy", "ports", "proxies", "gateway", "help",
                              "completion"}) {
    // The line break, the two spaces and the space after the name match an entry of the command
    // list; the same word inside a description does not count.
    EXPECT_NE(rootUsage.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> command;  // whose usage is printed
  };
  // A group without a command of its own to run prints its usage, and so does "help" with its
  // path. A word the group does not know, as in "tunnel unknown-word", is passed over, and a
  // global option after the group changes nothing.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"help"}, {}},
      {{"tunnel"}, {"tunnel"}},
      {{"help", "tunnel"}, {"tunnel"}},
      {{"tunnel", "unknown-word"}, {"tunnel"}},
      {{"policy", "allow"}, {"policy", "allow"}},
      {{"help", "policy", "allow"}, {"policy", "allow"}},
      {{"ports"}, {"ports"}},
      {{"tunnel", "tcp", "firewall"}, {"tunnel", "tcp", "firewall"}},
      {{"proxies", "socks", "--config", "x.json"}, {"proxies", "socks"}},
  };
  for (const auto& c : cases) {
    CliResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage(c.command)) << ::testing::PrintToString(c.args);
  }
  EXPECT_NE(usage({"tunnel"}).find("Usage: qrytide tunnel"), std::string::npos);
  EXPECT_NE(usage({"policy", "allow"}).find("Manage policy to allow traffic"), std::string::npos);
  // Nothing was looked for or created.
  EXPECT_FALSE(fs::exists(home.file("x.json")));
  // Although one case names x.json, neither it nor the home's folder was made: printing a usage
  // ends before the bootstrap, which would create a missing --config file.
  EXPECT_FALSE(fs::exists(home.file(".qrytide")));
}

TEST_F(Cli, ParserErrorsPrintTheMessageAndTheUsageWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> usageOf;
  };
  // The usage printed is that of the deepest command recognized before the error: "info
  // --no-such-flag" shows info's, while an unknown first word or help topic shows the root's.
  const std::vector<Case> cases = {
      {{"no-such-command"}, "The following argument was not expected: no-such-command", {}},
      {{"info", "--no-such-flag"}, "The following argument was not expected: --no-such-flag", {"info"}},
      {{"version", "--config"}, "--config: 1 required TEXT missing", {"version"}},
      {{"help", "no", "such"}, "Unknown help topic \"no such\"", {}},
  };
  for (const auto& c : cases) {
    CliResult r = run(c.args);
    // A parser error does not show in the status; a script that calls the program has to read the
    // output.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(usage(c.usageOf)), std::string::npos) << r.out;
  }
}

TEST_F(Cli, VersionReadsNoConfiguration) {
  // The path does not exist, and a command that goes through the bootstrap would create it, so its
  // absence at the end shows that version never got there. The last form also shows that an extra
  // word is ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"version", "--config", home.file("missing.json")},
                                        {"--config", home.file("missing.json"), "version", "extra"}}) {
    CliResult r = run(args);
    EXPECT_EQ(r.out, "v1.2.0\n");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_FALSE(fs::exists(home.file("missing.json")));
}

TEST_F(Cli, ACMESettingsThatDoNotReadStopTheProgram) {
  // The first value has a scheme that is not accepted; the second has a key id but no colon and no
  // key before the "@".
  struct Case {
    std::string var, value, error;
  } cases[] = {
      {"QRYTIDE_ACME_DIRECTORIES", "ftp://ca.test/dir",
       "Error: QRYTIDE_ACME_DIRECTORIES: \"ftp://ca.test/dir\" is not an http or https address\n"},
      {"QRYTIDE_ACME_EAB", "kid-1@https://ca.test/dir",
       "Error: QRYTIDE_ACME_EAB: an entry does not read \"<key id>:<HMAC key>@<directory URL>\"\n"},
  };
  for (const auto& c : cases) {
    CliResult r = run({"version"}, {{c.var, c.value}});
    EXPECT_EQ(r.out, c.error);
    // Unlike parser errors these end with status 1, and even version, which reads no
    // configuration, is stopped by them.
    EXPECT_EQ(r.status, 1);
  }
  // The same two variables in the form the program accepts, to show that it is the values and not
  // their mere presence that stop it.
  CliResult good = run({"version"}, {{"QRYTIDE_ACME_DIRECTORIES", "https://ca.test/dir"},
                                     {"QRYTIDE_ACME_EAB", "kid-1:c2VjcmV0@https://ca.test/dir"}});
  EXPECT_EQ(good.out, "v1.2.0\n");
  EXPECT_EQ(good.status, 0);
}

TEST_F(Cli, BashCompletionLoadsAndCompletesCommands) {
  const std::string script = home.file("completion.bash");
  writeFile(script, run({"completion", "bash"}).out);
  // Each line runs in a new shell that loads the script first, so nothing carries over between
  // checks; --norc keeps the machine's own bash settings out.
  auto bash = [&](const std::string& line) {
    return runCli({.binary = "/bin/bash", .args = {"--norc", "-c", "source " + script + "; " + line}}).out;
  };
  EXPECT_NE(bash("complete -p qrytide").find("qrytide"), std::string::npos);
  // Does by hand what bash does on a Tab: fills the words and sets the index to the last one, so
  // "qrytide tunnel h" gives three words and index 2. The candidates are printed on one line, so
  // an exact match also proves that there are no others.
  auto complete = [&](const std::string& words) {
    return bash("COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                "__qrytide_complete; echo \"${COMPREPLY[*]}\"");
  };
  EXPECT_EQ(complete("qrytide tun"), "tunnel\n");
  EXPECT_EQ(complete("qrytide tunnel h"), "http\n");
  // "x" is the value of --config and must not be taken for a command, or the search would lose its
  // place before "policy".
  EXPECT_EQ(complete("qrytide --config x policy al"), "allow\n");
  EXPECT_EQ(complete("qrytide info --tls"), "--tls-insecure\n");
  EXPECT_EQ(complete("qrytide --is"), "\n");  // hidden
}

// ------------------------------------------------------------ bootstrap

using testing::kClientBlock;

TEST_F(Cli, BootstrapFindsCreatesAndLoadsTheConfiguration) {
  const std::string dir = home.str();
  const std::string cfg = home.file("config.json");
  const std::string missingDir = home.file("nowhere/config.json");
  const std::string stamped = "{\n\t\"version\": \"v1.2.0\",\n\t\"hostname\": \"t.example\"\n}\n";
  struct Case {
    std::string name;
    // As an empty string means that there is no file, the case of an empty file has to use a blank
    // and a line break instead.
    std::string fileBefore;  // config.json; "" = none
    std::vector<std::string> args;
    std::string out;
    std::string fileAfter;  // "" = no file
    int mode = 0600;
  };
  // The order of the steps shows in the cases: a missing file is created before the endpoint is
  // looked at, so a bad endpoint still leaves the new file behind. Creation writes one compact
  // line, while a changed version rewrites the file with tabs. A file that cannot be read as JSON
  // is left as it was.
  const std::vector<Case> cases = {
      {"a missing --config file is created with the version alone", "", {"info", "--config", cfg},
       kClientBlock, "{\"version\":\"v1.2.0\"}\n"},
      {"a missing folder gives the creation error", "", {"info", "--config", missingDir},
       "Error: attempted to create empty configuration file '" + missingDir + "' but failed - open " + missingDir +
           ": no such file or directory\n",
       ""},
      {"an empty endpoint stops after the file was created", "", {"info", "--config", cfg, "--service-endpoint", ""},
       "Invalid host:port for Quarrytide service", "{\"version\":\"v1.2.0\"}\n"},
      {"a rejected endpoint", "{\"version\":\"v1.2.0\"}\n", {"info", "--config", cfg, "--service-endpoint", "ftp://x:1"},
       "Error setting service endpoint: unrecognized scheme\n", "{\"version\":\"v1.2.0\"}\n"},
      {"a file that is not JSON", "{\"version\": nope", {"info", "--config", cfg},
       "Using path '" + cfg + "' for configuration:\n\nError: invalid character 'o' in literal null (expecting 'u')\n",
       "{\"version\": nope"},
      {"an empty file", " \n", {"info", "--config", cfg},
       "Using path '" + cfg + "' for configuration:\n\nError: EOF\n", " \n"},
      {"another version is stamped and saved pretty", "{\"version\":\"v1.0.0\",\"hostname\":\"t.example\"}",
       {"info", "--config", cfg}, "Client:\n\tHostname: t.example\n\tServer: \n\tIPv4: <nil>\n\tIPv6: <nil>\n\n",
       stamped},
      {"the running version is not saved again", "{\"version\":\"v1.2.0\",\"hostname\":\"t.example\"}",
       {"info", "--config", cfg}, "Client:\n\tHostname: t.example\n\tServer: \n\tIPv4: <nil>\n\tIPv6: <nil>\n\n",
       "{\"version\":\"v1.2.0\",\"hostname\":\"t.example\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path. Removing a file that is not there is no error, so this also works
    // for the first case and after a case that left none.
    fs::remove(cfg);
    if (!c.fileBefore.empty()) {
      writeFile(cfg, c.fileBefore);
      // Sets the mode the end of the case expects, so a file the program leaves alone passes the
      // check whatever the umask was.
      fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    }
    CliResult r = run(c.args);
    // Zero for all the cases, the failing ones too: the errors of these steps show in the output
    // alone.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    if (c.fileAfter.empty()) {
      EXPECT_FALSE(fs::exists(cfg));
    } else {
      EXPECT_EQ(readFile(cfg), c.fileAfter);
      EXPECT_EQ(fileMode(cfg), c.mode);
    }
  }
  // After all the cases, saved and failed, no temporary file may be left beside the configuration.
  for (const auto& name : testing::folderNames(home.str())) EXPECT_FALSE(name.starts_with("config.json.tmp")) << name;
  (void)dir;
}

TEST_F(Cli, AnUpdatedRunSetsItsMarkAndSavesNothing) {
  const std::string cfg = home.file("config.json");
  // An older version than the running one; without the flag the bootstrap would stamp v1.2.0 here
  // and save the file.
  writeFile(cfg, "{\"version\":\"v1.0.0\"}");
  CliResult r = run({"info", "--config", cfg, "--is-updated"});
  EXPECT_EQ(r.out, ">> Executing fork w/update: " + testing::cliBinary() + " <<\n\n" + kClientBlock);
  EXPECT_EQ(readFile(cfg), "{\"version\":\"v1.0.0\"}");
}

TEST_F(Cli, TheHomeFoldersConfigurationIsFoundUnlessItIsAFolder) {
  // These paths are searched after the home folder. A file there would be found in place of the
  // empty result expected below, so the test cannot say anything on such a machine.
  for (const char* system : {"/etc/qrytide/config.json", "/data/config.json"}) {
    if (fs::exists(system)) GTEST_SKIP() << system << " exists on this machine";
  }
  // A folder with the right name does not count as a file, so nothing is found and the command
  // goes on with an empty path, which gives the odd "open :" in the error.
  fs::create_directories(home.file(".qrytide/config.json"));
  EXPECT_EQ(run({"info"}).out, "Using path '' for configuration:\n\nError: open : no such file or directory\n");

  fs::remove(home.file(".qrytide/config.json"));
  writeFile(home.file(".qrytide/config.json"), "{\"version\":\"v1.2.0\",\"serverHost\":\"localhost\"}\n");
  CliResult r = run({"info"});
  EXPECT_NE(r.out.find("\tServer: localhost\n\tIPv4: 127.0.0.1\n"), std::string::npos) << r.out;

  // Without HOME the account record's home folder is used (not this one).
  r = run({"info"}, {{"HOME", ""}});
  // What the account's real home holds is unknown, so the test can demand no more than that this
  // folder's configuration was not used.
  EXPECT_EQ(r.out.find("\tServer: localhost\n"), std::string::npos) << r.out;
}

TEST_F(Cli, ThePolicyFileIsLoadedAndABrokenOneStopsTheCommand) {
  const std::string cfg = home.file("config.json");
  writeFile(cfg, "{\"version\":\"v1.2.0\"}\n");
  const std::string policy = home.file("policy.json");

  // A folder in the policy's place gives a warning and the command goes on, as the client block
  // after it shows.
  fs::create_directory(policy);
  EXPECT_EQ(run({"info", "--config", cfg}).out, "Warning: " + policy + " expected to be a file\n" + kClientBlock);
  fs::remove(policy);

  // An array where an object is expected. Here the client block is missing from the output: a
  // policy that exists but does not decode stops the command.
  writeFile(policy, "{\"ports\": [1]}");
  EXPECT_EQ(run({"info", "--config", cfg}).out,
            "Using path '" + policy + "' for policy:\n\nError: json: cannot unmarshal array into Go struct field "
            "Policy.ports of type policy.Port\n");

  writeFile(policy, "{\"ports\": {\"allowed\": [80]}}");
  EXPECT_EQ(run({"info", "--config", cfg}).out, kClientBlock);
}

TEST_F(Cli, InfoPrintsTheRuleTablesThatHaveRows) {
  const std::string cfg = home.file("config.json");
  // Names under .invalid are reserved and do not resolve, so both addresses print as <nil>
  // whatever network the machine has.
  writeFile(cfg, R"({"version":"v1.2.0","hostname":"t.example","serverHost":"no-such-host.invalid",
    "https":[{"domain":"a.example","destination":"http://127.0.0.1:8080"}],
    "portmaps":[{"port":9000,"transport":"tcp","destination":"db.internal","dstPort":5432}]})");
  CliResult r = run({"info", "--config", cfg});
  const std::string head = "Client:\n\tHostname: t.example\n\tServer: no-such-host.invalid\n\tIPv4: <nil>\n\tIPv6: "
                           "<nil>\n\nHTTP services:\n";
  // substr with a count accepts a shorter output, so a run that printed too little fails here with
  // its text instead of throwing.
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  auto maps = r.out.find("\n\nPort Mappings:\n+");
  EXPECT_NE(maps, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| a.example"), std::string::npos);
  EXPECT_NE(r.out.find("| 9000 "), std::string::npos);
  // The file has no TCP rules, so not even the heading of that table may be printed.
  EXPECT_EQ(r.out.find("TCP services:"), std::string::npos);
}

}  // namespace
}  // namespace qrytide::commands
