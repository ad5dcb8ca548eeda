// Runs of the built program against the fake edge on the process loop
// (EdgeOnProcessLoop): with --tls-insecure (the fake shows a certificate of the
// test CA) and DNS kept on this machine (withLocalResolver).
//
//   class TcpRules : public testing::EdgeCli {};
//   writeFile(home.file("config.json"), R"({"serverHost":")" + edgeHost + ...);
//   CliResult r = run({"tunnel", "tcp", "allocate", "--config", home.file("config.json")});
//   EXPECT_EQ(sessions(), 0u);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/edge_on_loop.h"
#include "support/local_resolver.h"

namespace qrytide::testing {

class EdgeCli : public EdgeOnProcessLoop {
 protected:
  CliRun cli(std::vector<std::string> args) {
    args.push_back("--tls-insecure");
    return withLocalResolver({.args = std::move(args), .env = {{"HOME", home.str()}}, .cwd = home.str()}, home.str());
  }
  CliResult run(std::vector<std::string> args) {
    auto r = runCli(cli(std::move(args)));
    EXPECT_FALSE(r.timedOut);
    return r;
  }
};

}  // namespace qrytide::testing
