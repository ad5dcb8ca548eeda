// `update` and its sub-commands as the built program runs them, with a
// release archive served by the fake service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/files.h"
#include "qrytide/config.h"
#include "support/service_cli.h"

namespace qrytide::commands {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// Passes the test run ("version") and otherwise tells how it was called.
constexpr const char* kReleaseScript = "#!/bin/sh\n[ \"$1\" = version ] && exit 0\necho \"release ran: $*\"\n";
constexpr const char* kNothingToDo = "No update client binaries found, nothing to do...\n";

class UpdateCli : public testing::ServiceCli {
 protected:
  void SetUp() override { writeFile(cfg, R"({"version":"v1.2.0"})"); }

  CliResult run(std::vector<std::string> args) {
    auto r = testing::runCli(cli(std::move(args)));
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  quarrytide::Software offer(const std::string& version) {
    auto release = svc.serveRelease(version, kReleaseScript);
    svc.setReleases({release});
    return release;
  }

  std::string stored(const std::string& version) {
    return fs::absolute(home.file("updates/" + version + "/qrytide")).string();
  }
  std::string storedText(const std::string& version) {
    return "\nClient binary " + version + " stored in " + stored(version) + "\n";
  }
  // The configuration's update record as the file holds it.
  std::optional<ClientUpdate> record() {
    Configuration c;
    EXPECT_TRUE(DecodeFile(cfg, c));
    return c.Update;
  }
};

TEST_F(UpdateCli, TheReleaseIsStoredUnlessItIsNotNewerAndForceStoresItAnyway) {
  offer("v1.4.0");
  CliResult r = run({"update"});
  EXPECT_EQ(r.out, storedText("v1.4.0"));
  EXPECT_EQ(r.err, "");  // no progress line off a terminal
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(stored("v1.4.0")), kReleaseScript);
  auto u = record();
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->Enable);
  EXPECT_EQ(u->Version, "v1.4.0");
  EXPECT_EQ(u->Path, stored("v1.4.0"));

  offer("v1.2.0");
  r = run({"update", "--enable"});
  EXPECT_EQ(r.out, "Error: latest release v1.2.0 is not newer\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->Version, "v1.4.0");

  r = run({"update", "--force"});
  EXPECT_EQ(r.out, storedText("v1.2.0"));
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->Version, "v1.2.0");
  EXPECT_EQ(record()->Path, stored("v1.2.0"));
}

TEST_F(UpdateCli, AnEnabledReleaseTakesOverLaterCommandsButNotTheUpdateCommands) {
  offer("v1.4.0");
  ASSERT_EQ(run({"update", "--enable"}).out, storedText("v1.4.0"));
  ASSERT_TRUE(record() && record()->Enable);

  CliResult r = run({"info"});
  EXPECT_EQ(r.out, "release ran: info --config " + cfg + " --is-updated\n");
  EXPECT_EQ(r.status, 0);

  struct Step {
    std::vector<std::string> args;
    std::string out;
    bool enabled;  // the record afterwards (when there is one)
  };
  const std::vector<Step> steps = {
      {{"update"}, storedText("v1.4.0"), false},
      {{"update", "enable"}, "\nEnabled updated binary\n", true},
      {{"update", "disable"}, "\nDisabled updated binary\n", false},
      {{"update", "enable"}, "\nEnabled updated binary\n", true},
      {{"update", "rm"}, "\nClient update settings removed\n", false},
      {{"update", "rm"}, kNothingToDo, false},
      {{"update", "enable"}, kNothingToDo, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.back());
    r = run(s.args);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.status, 0);
    if (auto u = record()) EXPECT_EQ(u->Enable, s.enabled);
  }
  EXPECT_FALSE(record());
  EXPECT_FALSE(fs::exists(home.file("updates")));
  // Disabled or removed, the release no longer runs in place of this program.
  r = run({"info"});
  EXPECT_TRUE(r.out.starts_with("Client:\n")) << r.out;
}

TEST_F(UpdateCli, ATerminalSeesTheDownloadsProgressErasedBeforeTheResult) {
  auto release = offer("v1.4.0");
  CliResult r = CliProcess(cli({"update"}, true)).wait();
  EXPECT_EQ(r.status, 0);
  // A small archive arrives in one piece: one drawing at 100%.
  const std::string size = std::to_string(release.FileSize);
  EXPECT_EQ(r.out, "\rDownloading: " + size + " / " + size + " bytes (100%)\r\x1b[K" + storedText("v1.4.0"));
}

}  // namespace
}  // namespace qrytide::commands
