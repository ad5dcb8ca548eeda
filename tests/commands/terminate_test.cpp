// `terminate` and the hidden `shutdown` as the built program runs them against
// the fake service, the confirmation answered through a real terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "quarrytide/api.h"
#include "support/service_cli.h"

namespace qrytide::commands {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::occurrences;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// The tests wait for this exact text and count it, so any change to the wording of the question
// fails the wait before anything is typed.
constexpr const char* kPrompt =
    "Terminate the tunnel?\n\nThis operation will destroy the tunnel and cannot be reversed. Allocated ports will "
    "be returned to the server.\n\nAre you *really* sure? [y/n]: ";
constexpr const char* kShutdownPath = "/api/v1.0/tunnel/shutdown";
constexpr const char* kConfigured = R"({"version":"v1.2.0","key":"fake-account-key","hostname":"t.fake.test"})";

class TerminateCli : public testing::ServiceCli {
 protected:
  // The "remove" of every shutdown request the fake saw.
  std::vector<bool> shutdowns() {
    // One entry per request, in the order received, so an empty vector means no shutdown was sent.
    // A body that does not decode is entered as false.
    std::vector<bool> out;
    for (const auto& r : requestsTo(kShutdownPath)) {
      auto req = platform::json::decodeAs<quarrytide::ShutdownTunRequest>(r.body);
      out.push_back(req && req->Remove);
    }
    return out;
  }
};

TEST_F(TerminateCli, TheConfirmationDecidesAndTheFileIsPutAside) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config;
    std::string typed;  // "" when no question is expected
    // An unusable answer shows the question again: "yes" then "N" gives 2, the second answer being
    // the one that aborts.
    std::size_t prompts;
    // Compared with the end of the output alone, because the terminal also shows the question and
    // the typed text before it.
    std::string ending;
    int status;
    std::vector<bool> shutdowns;  // "remove" of each request sent
    bool putAside;
    // Runs after the resets of the loop; cases that need no special state leave it out.
    std::function<void()> arrange = [] {};
  };
  // A single y or n in either case settles the question, with blanks around it ignored. Full words
  // do not count: yes, no, x, an empty line, yy and ok are six unusable answers, and the sixth
  // ends in an abort. "\x04" is Ctrl-D, which the terminal turns into the end of input.
  const std::vector<Case> cases = {
      {"Y confirms", {"terminate"}, kConfigured, "Y\n", 1, "Tunnel has been shutdown\n", 0, {false}, true},
      {"a padded y with --rm deletes the tunnel", {"terminate", "--rm"}, kConfigured, "  y \n", 1,
       "Tunnel has been shutdown and deleted\n", 0, {true}, true},
      {"the hidden twin does the same", {"shutdown", "--rm"}, kConfigured, "y\n", 1,
       "Tunnel has been shutdown and deleted\n", 0, {true}, true},
      {"yes asks again, N aborts", {"terminate"}, kConfigured, "yes\nN\n", 2, "\nAborting operation\n", 0, {},
       false},
      {"six unusable answers abort", {"terminate"}, kConfigured, "yes\nno\nx\n\nyy\nok\n", 6,
       "\nAborting operation\n", 0, {}, false},
      {"the end of input", {"terminate"}, kConfigured, "\x04", 1, "Error: could not read input\n", 1, {}, false},
      {"no account key asks nothing", {"terminate"}, R"({"version":"v1.2.0","unmanaged":true})", "", 0,
       "Error: this feature is for tunnels configured with Quarrytide.\n", 0, {}, false},
      {"a refused key", {"terminate"}, R"({"version":"v1.2.0","key":"wrong"})", "y\n", 1,
       "Error: could not authenticate\n", 0, {}, false},
      {"a refused shutdown keeps the file", {"terminate"}, kConfigured, "y\n", 1, "Error: tunnel is locked\n", 0,
       {false}, false,
       [this] { svc.script(kShutdownPath, 409, R"({"status":false,"error":"tunnel is locked"})"); }},
      {"a failed rename after the shutdown", {"terminate"}, kConfigured, "y\n", 1,
       "Tunnel has been shutdown with errors 'rename " + cfg + " " + cfg + ".shutdown: is a directory'\n", 0, {false},
       false,
       [this] {
         // Renaming a file onto a directory fails. The shutdown request has already gone out by
         // then, so the case expects one request and the configuration still in its place.
         fs::create_directory(cfg + ".shutdown");
         writeFile(cfg + ".shutdown/keep", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, since the path may hold a file put aside by one case or the filled directory
    // made by another.
    fs::remove_all(cfg + ".shutdown");
    writeFile(cfg, c.config);
    // A scripted 409 would otherwise answer the next case's shutdown, and old requests would be
    // counted by shutdowns().
    svc.clearScripts();
    svc.clearRequests();
    // Must follow the resets above, which would erase the scripted reply or the blocking
    // directory.
    c.arrange();
    CliProcess p(cli(c.args, true));
    // Without an expected question there is nothing to wait for. Otherwise all answers are sent at
    // once after the first question, and the later lines wait in the terminal until they are read.
    if (!c.typed.empty()) {
      ASSERT_TRUE(p.waitForOutput(kPrompt)) << p.out();
      p.write(c.typed);
    }
    CliResult r = p.wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
    EXPECT_EQ(occurrences(r.out, kPrompt), c.prompts) << r.out;
    EXPECT_EQ(shutdowns(), c.shutdowns);
    if (c.putAside) {
      EXPECT_FALSE(fs::exists(cfg));
      EXPECT_EQ(readFile(cfg + ".shutdown"), c.config);
    } else {
      EXPECT_EQ(readFile(cfg), c.config);
    }
  }
}

TEST_F(TerminateCli, WithoutAConfigurationTheWizardRunsFirst) {
  // These paths lie outside the temporary home, so a file there would be found and the wizard
  // would not start.
  for (const char* path : {"/etc/qrytide/config.json", "/data/config.json"}) {
    if (fs::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  }
  svc.setAccountKey("fake-api-key");
  quarrytide::Server s;
  s.ID = quarrytide::UIDFromString(std::string(31, '0') + "1");
  s.Region = "eu-west";
  svc.setServers({s});
  CliProcess p(serviceRun({"terminate"}, true));
  // Carried from answer to answer because "Input selection [#]: " comes twice, and the second wait
  // must not be met by the first menu's prompt.
  std::size_t from = 0;
  answer(p, "Input selection [#]: ", "3\n", from);
  answer(p, "Email: ", "user@fake.test\n", from);
  answer(p, "Password: ", "fake-password\n", from);
  answer(p, "Input selection [#]: ", "1\n", from);
  answer(p, kPrompt, "n\n", from);
  CliResult r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("No configuration file found... running configure steps.\n\n"
                                "Choose a path to the configuration file:\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nAborting operation\n")) << r.out;
  // The key comes from the service, so finding it in the home path shows that choice 3 was taken,
  // the login worked and the abort left the new file alone.
  EXPECT_NE(readFile(home.file(".qrytide/config.json")).find("\"key\": \"fake-api-key\""), std::string::npos);
}

TEST_F(TerminateCli, OnlyTerminateIsListed) {
  CliResult r = testing::runCli({.args = {"--help"}, .env = {{"HOME", home.str()}}});
  EXPECT_NE(r.out.find("terminate"), std::string::npos) << r.out;
  // The blank after the name limits the search to the word as a command list would show it.
  EXPECT_EQ(r.out.find("shutdown "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qrytide::commands
