// A test that runs the built program on a configuration file of its own:
// HOME is a fresh folder holding "config.json" (and "policy.json" beside it
// when the test writes one), and every run names that file with --config.
//
//   writeFile(config(), R"({"version":"v1.2.0","unmanaged":true})");
//   CliResult r = run({"proxies", "socks", "listen", "--port", "1080"});
//   EXPECT_EQ(readFile(config()), "{\n\t\"version\": ...");
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace qrytide::testing {

// One run on a given configuration file and what it leaves: the output, the
// status and the file's bytes.
struct ConfigCase {
  std::string name;
  std::string before;
  std::vector<std::string> args;
  std::string out;  // with usageOf: followed by that command's usage
  int status;
  std::string after;
  std::vector<std::string> usageOf = {};
};

class CliHome : public ::testing::Test {
 protected:
  // `env` is set over HOME and the test's own environment.
  CliResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.end(), {"--config", config()});
    env.emplace("HOME", home.str());
    auto r = runCli({.args = std::move(args), .env = std::move(env), .cwd = home.str()});
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  // The same run on a terminal, for the commands that ask a question.
  std::unique_ptr<CliProcess> start(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config()});
    return std::make_unique<CliProcess>(
        CliRun{.args = std::move(args), .env = {{"HOME", home.str()}}, .cwd = home.str(), .pty = true});
  }
  // The command's usage as --help prints it.
  std::string usage(std::vector<std::string> command) {
    command.push_back("--help");
    return run(std::move(command)).out;
  }
  void runCases(const std::vector<ConfigCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      writeFile(config(), c.before);
      CliResult r = run(c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.usageOf.empty() ? c.out : c.out + usage(c.usageOf));
      EXPECT_EQ(readFile(config()), c.after);
    }
  }
  std::string config() const { return home.file("config.json"); }
  std::string policy() const { return home.file("policy.json"); }

  TempDir home;
};

}  // namespace qrytide::testing
