// The bootstrap hands a run over to an enabled, newer downloaded release: a
// shell script stands in for the release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace qrytide::commands {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

class HandOff : public ::testing::Test {
 protected:
  // A release script under updates/<version>/ and a configuration naming it.
  std::string release(const std::string& body, const std::string& version = "v9.0.0", std::string path = "") {
    // Without a path the script goes into the folder of its version. A given path is used as it
    // is, so a test can make the configuration name a script outside updates/.
    if (path.empty()) {
      fs::create_directories(dir.file("updates/" + version));
      path = dir.file("updates/" + version + "/qrytide");
    }
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    writeFile(cfg, R"({"version":"v1.2.0","update":{"enable":true,"version":")" + version + R"(","path":")" + path +
                       R"(","lastUpdate":"0001-01-01T00:00:00Z"}})");
    return path;
  }
  testing::CliRun cliRun(std::vector<std::string> args) {
    return {.args = std::move(args), .env = {{"HOME", dir.str()}}, .cwd = dir.str(), .limit = std::chrono::seconds(30)};
  }
  CliResult run(std::vector<std::string> args) { return testing::runCli(cliRun(std::move(args))); }

  // Declared before `cfg`, whose initialiser calls dir.file(); members are initialised in the
  // order of declaration.
  TempDir dir;
  std::string cfg = dir.file("config.json");
};

using testing::kClientBlock;
constexpr const char* kNoUpdate = "{\n\t\"version\": \"v1.2.0\"\n}\n";

// The script prints its arguments, which shows that --is-updated is added after the user's own. A
// script ended by a signal has no exit status, so the run reports 128 plus the signal number: 128
// + 15 = 143 for SIGTERM.
TEST_F(HandOff, TheReleaseRunsWithTheSameArgumentsAndItsStatusBecomesOurs) {
  struct Case {
    std::string script;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {"echo \"args: $*\"\nexit 3\n", "args: info --config CFG --tls-insecure --is-updated\nError: exit status 3\n", 3},
      {"echo \"args: $*\"\n", "args: info --config CFG --tls-insecure --is-updated\n", 0},
      {"kill -TERM $$\n", "Error: signal: terminated\n", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    release(c.script);
    CliResult r = run({"info", "--config", cfg, "--tls-insecure"});
    std::string want = c.out;
    if (auto at = want.find("CFG"); at != std::string::npos) want.replace(at, 3, cfg);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, c.status);
  }
}

// The scripts exit with 7, so status 0 together with the client's own output shows that none of
// them ran.
TEST_F(HandOff, ARecordThatCannotBeRunIsClearedAndTheCommandRuns) {
  const std::string warning = "Warning: updated client release info in configuration is invalid, clearing...\n\n";
  struct Case {
    std::string name;
    // Called in the loop and not while the table is built, because release() overwrites the same
    // configuration file.
    std::function<void()> arrange;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a missing path", [&] { fs::remove(release("exit 7\n")); }, warning},
      {"a path outside the release folder", [&] { release("exit 7\n", "v9.0.0", dir.file("elsewhere.sh")); },
       warning},
      {"a link out of the release folder",
       [&] {
         // The link itself lies in the release folder and its target does not, so comparing the
         // recorded path alone would accept it.
         auto outside = dir.file("outside.sh");
         writeFile(outside, "#!/bin/sh\nexit 7\n");
         fs::permissions(outside, fs::perms::owner_all);
         auto path = release("exit 7\n");
         fs::remove(path);
         fs::create_symlink(outside, path);
       },
       warning},
      {"a version that is not newer", [&] { release("exit 7\n", "v1.2.0"); },
       "Info: version of this client is newer than update in the configuration file, removing...\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    CliResult r = run({"info", "--config", cfg});
    EXPECT_EQ(r.out, c.notice + kClientBlock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(cfg), kNoUpdate);
  }
}

// The record is valid here, with a newer version and a path in the release folder, and the failure
// comes when the script is started without its execute bit. The client then does the work itself
// and ends with status 0.
TEST_F(HandOff, AReleaseThatCannotStartLeavesTheRunToThisProgram) {
  auto path = release("exit 7\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  CliResult r = run({"info", "--config", cfg});
  EXPECT_EQ(r.out, "Error: fork/exec " + path + ": permission denied\n>> Executing host-installed client <<\n\n" +
                       kClientBlock);
  EXPECT_EQ(r.status, 0);
}

// The signal reaches the client as well as the script, and the client has to outlive it to pass on
// status 5; r.signal would be non-zero had it been killed. "ready" is printed after the trap is
// set, so waiting for it keeps the interrupt from arriving too early. The short sleep matters
// because a shell runs a trap once its current command has ended.
TEST_F(HandOff, AnInterruptOfTheGroupLetsTheReleaseFinish) {
  release("trap 'echo stopping; exit 5' INT\necho ready\nwhile :; do sleep 0.05; done\n");
  CliProcess p(cliRun({"info", "--config", cfg}));
  ASSERT_TRUE(p.waitForOutput("ready\n"));
  p.signalGroup(SIGINT);
  CliResult r = p.wait();
  EXPECT_EQ(r.out, "ready\nstopping\nError: exit status 5\n");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.signal, 0);
}

}  // namespace
}  // namespace qrytide::commands
