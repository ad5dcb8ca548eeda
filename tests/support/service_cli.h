// Runs of the built program against the fake service over HTTP: HOME is a
// fresh folder holding "config.json", and the environment names the fake as
// the service's endpoint. Prompts are answered through a real terminal.
//
//   class TerminateCli : public testing::ServiceCli {};
//   CliProcess p(cli({"terminate"}, true));
//   std::size_t from = 0;
//   answer(p, "[y/n]: ", "y\n", from);
//   EXPECT_EQ(requestsTo("/api/v1.0/tunnel/shutdown").size(), 1u);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/service/fake_service.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace qrytide::testing {

class ServiceCli : public ::testing::Test {
 protected:
  // The arguments as given, on a terminal with `pty`.
  CliRun serviceRun(std::vector<std::string> args, bool pty = false) {
    return {.args = std::move(args),
            .env = {{"HOME", home.str()}, {"QRYTIDE_SERVICE_ENDPOINT", svc.baseURL()}},
            .cwd = home.str(),
            .pty = pty,
            .limit = std::chrono::seconds(40)};
  }
  // The arguments followed by --config <cfg>.
  CliRun cli(std::vector<std::string> args, bool pty = false) {
    args.insert(args.end(), {"--config", cfg});
    return serviceRun(std::move(args), pty);
  }

  // Waits for the prompt (asked at or after `from`), types the line and moves
  // `from` past the prompt.
  static void answer(CliProcess& p, const std::string& prompt, const std::string& line, std::size_t& from) {
    ASSERT_TRUE(p.waitForOutput(prompt, std::chrono::seconds(30), from)) << p.out();
    from = p.out().find(prompt, from) + prompt.size();
    p.write(line);
  }

  // The requests the fake got for the path, in order.
  std::vector<fakes::FakeService::Recorded> requestsTo(const std::string& path) const {
    std::vector<fakes::FakeService::Recorded> out;
    for (auto& r : svc.requests()) {
      if (r.target == path) out.push_back(std::move(r));
    }
    return out;
  }

  fakes::FakeService svc;
  TempDir home;
  std::string cfg = home.file("config.json");
};

}  // namespace qrytide::testing
