// The command line's edge-server connection against the fake edge, on the
// process loop.
#include "commands/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "commands/commands.h"
#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/release/release.h"
#include "modules/service/server_connection.h"
#include "platform/json.h"
#include "platform/output.h"
#include "qrytide/config.h"
#include "support/peer_process.h"
#include "wirlet/session.h"

namespace qrytide::commands {
namespace {

using namespace std::chrono_literals;
using platform::Task;

using fakes::api::kInfo;
using fakes::api::kAuth;
constexpr const char* kIsAuth = "/api/v1.0/isauth";
using fakes::api::kLogout;

// These tests change state that belongs to the whole process: the default configuration, the
// options, the name servers and the retry pause. SetUp gives each test a known start and TearDown
// puts plain values back.
class ServerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Server discovery asks a name server that does not answer, so the
    // client keeps the address it was given.
    doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
    // The test of an unreachable edge goes through several pauses, which would take seconds at the
    // usual length.
    detail::serverTryPause = 1ms;
    auto started = loop().run([]() -> Task<platform::Result<std::shared_ptr<fakes::FakeEdge>>> {
      // Named, not a temporary in the co_await's statement: g++ 12 frees
      // such a temporary twice.
      auto ex = co_await boost::asio::this_coro::executor;
      fakes::FakeEdge::Options options;
      options.tls = true;
      co_return fakes::FakeEdge::start(ex, options);
    }());
    ASSERT_TRUE(started.has_value());
    edge = *started;
    auto& c = DefaultConfig();
    c = Configuration{};
    // The address and key come from the running fake, so the edge has to be started before the
    // configuration is filled.
    c.ServerHost = "127.0.0.1:" + std::to_string(edge->port());
    c.ServerKey = edge->script.key;
    c.Version = "v1.2.0";
    Opts() = Options{};
    Opts().tlsInsecure = true;  // the fake shows a certificate of a test CA
  }
  void TearDown() override {
    // Closed while the edge still listens, so that a logout can reach it; only then is the edge
    // itself shut.
    closeServerConnection();
    loop().run([](std::shared_ptr<fakes::FakeEdge> e) -> Task<void> {
      e->close();
      co_return;
    }(edge));
    doh::SetNameServers("");
    detail::serverTryPause = 1s;
    DefaultConfig() = Configuration{};
    Opts() = Options{};
  }
  static platform::Loop& loop() { return ProcessLoop(); }
  // The fake's request paths, read on its loop.
  std::vector<std::string> paths() {
    return loop().run([](std::shared_ptr<fakes::FakeEdge> e) -> Task<std::vector<std::string>> {
      co_return e->paths();
    }(edge));
  }
  template <class F>
  void onEdge(F f) {
    // Runs f on the loop that serves the edge, so it does not race with request handling. The call
    // returns after f has finished, which lets tests capture locals by reference. Edge and
    // function are passed as parameters because the coroutine keeps its own copies of those.
    loop().run([](std::shared_ptr<fakes::FakeEdge> e, F f) -> Task<void> {
      f(*e);
      co_return;
    }(edge, std::move(f)));
  }

  std::shared_ptr<fakes::FakeEdge> edge;
};

TEST_F(ServerConnection, LogsInOnceAndReusesTheSessionWhileItLasts) {
  auto& c = DefaultConfig();
  c.IsUpdated = true;
  c.Dashboard = true;
  c.Update = ClientUpdate{.Enable = true, .Version = "v1.3.0", .Path = "", .LastUpdate = {}};
  auto first = getServerConnection();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = getServerConnection();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, wirlet::client::DefaultClient());
  // The first call asks for info and logs in. The second adds only the isauth question and hands
  // back the same client.
  EXPECT_EQ(paths(), (std::vector<std::string>{kInfo, kAuth, kIsAuth}));

  std::string body;
  // Index 1 is the login: info came before it and isauth after.
  onEdge([&](fakes::FakeEdge& e) { body = e.requests.at(1).body; });
  auto login = platform::json::decodeAs<wirlet::AuthRequest>(body);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->Key, "tunnel-key");
  EXPECT_EQ(login->Version, "v1.3.0");  // the update's, in an updated run
  EXPECT_EQ(login->OS, "linux");
  EXPECT_EQ(login->Arch, release::RunningArch());
  EXPECT_TRUE(login->Updated);
  EXPECT_TRUE(login->Dashboard);

  closeServerConnection();
  EXPECT_EQ(wirlet::client::DefaultClient(), nullptr);
  EXPECT_EQ(paths().back(), kLogout);
  // Starts at 1 so that the zero below can only come from the edge.
  std::size_t sessions = 1;
  onEdge([&](fakes::FakeEdge& e) { sessions = e.sessions(); });
  EXPECT_EQ(sessions, 0u);
}

TEST_F(ServerConnection, AnUnreachableEdgeIsTriedFiveTimesQuietly) {
  onEdge([](fakes::FakeEdge& e) { e.script.infoError = "down"; });
  DefaultConfig().Debug = true;
  platform::CapturedOutput out;
  auto client = getServerConnection();
  ASSERT_TRUE(client.has_value());
  // Five failed info requests, and then the login is tried anyway and succeeds.
  EXPECT_EQ(paths(), (std::vector<std::string>{kInfo, kInfo, kInfo, kInfo, kInfo, kAuth}));
  EXPECT_EQ(out.text(), "");  // one address: every rotation succeeds
}

// The two flags are set against each other. With the command's own flag off, the connection fails
// before the edge records a request, although the runtime's copy is on.
TEST_F(ServerConnection, TheOutboundFlagsAreReadFromTheCommandLine) {
  Opts().tlsInsecure = false;
  service::TLSInsecure = true;  // the runtime's copy is not what the commands read
  auto refused = getServerConnection();
  // Put back before the assertion, which would otherwise leave the test early with the flag still
  // set for later tests.
  service::TLSInsecure = false;
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(paths().empty());

  onEdge([](fakes::FakeEdge& e) { e.script.authRefusal = "unknown tunnel key"; });
  closeServerConnection();
  Opts().tlsInsecure = true;
  auto login = getServerConnection();
  ASSERT_FALSE(login.has_value());
  // Getting the edge's own refusal text shows that the TLS step now went through.
  EXPECT_NE(login.error().message().find("unknown tunnel key"), std::string::npos) << login.error().message();
}

}  // namespace
}  // namespace qrytide::commands
