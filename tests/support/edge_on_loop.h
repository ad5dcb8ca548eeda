// A fixture with the fake edge over HTTPS on the command line's process loop
// (where the commands' edge calls run), helpers that read and change it there,
// and a folder for the files.
//
//   class UnmanagedCli : public testing::EdgeOnProcessLoop {};
//   onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "no"; });
//   EXPECT_EQ(sessions(), 0u);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/server.h"
#include "fakes/edge.h"
#include "support/temp_dir.h"

namespace qrytide::testing {

class EdgeOnProcessLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeEdge::start(commands::ProcessLoop().executor(), edgeOptions);
    ASSERT_TRUE(started.has_value());
    edge = *started;
    edgeHost = "127.0.0.1:" + std::to_string(edge->port());
  }
  void TearDown() override {
    onEdge([](fakes::FakeEdge& e) { e.close(); });
  }
  template <class F>
  void onEdge(F f) {
    commands::ProcessLoop().run([](std::shared_ptr<fakes::FakeEdge> e, F f) -> platform::Task<void> {
      f(*e);
      co_return;
    }(edge, std::move(f)));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    onEdge([&](fakes::FakeEdge& e) { out = e.paths(); });
    return out;
  }
  std::size_t sessions() {
    std::size_t n = 0;
    onEdge([&](fakes::FakeEdge& e) { n = e.sessions(); });
    return n;
  }
  void forgetRequests() {
    onEdge([](fakes::FakeEdge& e) { e.requests.clear(); });
  }

  // How SetUp starts the fake; a fixture's constructor may change it.
  fakes::FakeEdge::Options edgeOptions{.tls = true};
  TempDir home;
  std::shared_ptr<fakes::FakeEdge> edge;
  std::string edgeHost;  // "127.0.0.1:<port>"
};

}  // namespace qrytide::testing
