// The supervised session against the fake edge over TLS: the events its
// callbacks see, the requests the edge server gets, and the pool keeper.
// Pauses and timers run on a FakeClock that the tests move on; the edge calls
// themselves are real.
#include "modules/service/tunnel.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/release/release.h"
#include "modules/trace/trace.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/dante.h"
#include "support/echo_server.h"
#include "support/stream_io.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::service {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using testing::readFile;
using testing::until;

// Inherits the call operator of every lambda passed in, so std::visit can pick the branch by the
// type the payload holds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// An event as the tests compare it: its name and what it carried.
std::string describe(std::string_view name, const TunEventPayload& payload) {
  // An event without a payload is its bare name, for example "connect". An error is reduced to
  // "(error)", so the expected lists do not depend on its message text; the texts are checked in
  // the trace log instead.
  return std::visit(overloaded{[&](std::monostate) { return std::string(name); },
                               [&](const wirlet::TunSession& s) { return fmt::format("{}(previous {})", name, s.Host); },
                               [&](const wirlet::RelayResponse& r) {
                                 return fmt::format("{}(reply {})", name, r.Status ? "ok" : "refused");
                               },
                               [&](const platform::Error&) { return fmt::format("{}(error)", name); }},
                    payload);
}

// Counts whole-string matches, unlike untilEvent, which compares prefixes: "tunSetup" finds
// nothing here when the list holds "tunSetup(reply ok)".
std::size_t countOf(const std::vector<std::string>& list, std::string_view item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

using testing::occurrences;

// A monitor that counts the session ends it was told of.
class CountingPublisher final : public EventPublisher {
 public:
  void Reset() override { ++resets; }
  int resets = 0;
};

// Runs a real Tunnel against a FakeEdge on one loop. SetUp prepares what the whole process shares,
// and setUp then builds a new edge, tunnel, publisher and event list, so one test can call it once
// per table row. A session is driven by waiting until its timers are armed and then moving the
// clock; finish() has to run before the next setUp so that the old loop has ended.
class ServiceTunnelTest : public ::testing::Test {
 public:  // the scripts of a table act on the fixture
  void SetUp() override {
    loop.start();
    // The debug level is needed because many tests look for [DEBUG] lines in trace.log.
    ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
    // Server discovery asks a name server on this machine that does not
    // answer, so every client keeps the address it was given.
    doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
    TLSInsecure = true;  // the fake edge shows a certificate of a test CA
  }
  // The default client, name servers, TLS flag and SOCKS settings are globals of the process. Left
  // as they are, they would leak into the next test.
  void TearDown() override {
    // The sites a test's rules registered serve on this loop: they go with it.
    loop.run([]() -> Task<void> {
      resolver::FlowTable::process()->releaseFlows();
      co_return;
    }());
    wirlet::client::SetDefaultClient(nullptr);
    doh::SetNameServers("");
    TLSInsecure = false;
    SOCKS5Address.clear();
    SOCKS5Auth.clear();
  }

  // A fake edge over TLS with a channel pool of its own, a configuration
  // naming it, and an initialised tunnel whose callbacks record every event.
  // `edit` adjusts the edge's script and the configuration first.
  Task<bool> setUp(std::function<void(fakes::EdgeScript&, Configuration&)> edit = {}) {
    auto ex = loop.executor();
    // A client left by the previous table row would otherwise carry its session into this one.
    wirlet::client::SetDefaultClient(nullptr);
    events.clear();
    auto started = fakes::FakeEdge::start(ex, {.tls = true, .serverPool = true});
    if (!started) co_return false;
    edge = *started;
    // With a grant of one channel the pool is full after the first connect, so the keeper adds no
    // requests to the exact path lists. Tests of the keeper raise it.
    edge->script.poolSize = 1;
    config = Configuration{};
    // The tunnel is handed a pointer to this member, so the configuration has to outlive it and
    // may not be a local of this coroutine.
    config.ServerHost = "127.0.0.1:" + std::to_string(edge->port());
    config.ServerKey = edge->script.key;
    config.Version = "v1.2.0";
    config.DirPath = logs.str();
    // Runs after the defaults and before Init, so a script can override any of them and the tunnel
    // starts with the result.
    if (edit) edit(edge->script, config);
    TunnelSettings settings;
    // Two clocks keep the timers apart: the pause, keep-alive, keeper and metrics waits move with
    // clock, the channels' probes only with probeClock. A test can so let probes run out without a
    // keeper tick, or the reverse.
    settings.clock = &clock;
    settings.pool.clock = &probeClock;
    tun = std::make_shared<Tunnel>(ex, settings);
    // Init comes before the callbacks are registered because it drops those registered earlier, as
    // LifeCycleOutsideASession shows.
    auto initialised = co_await tun->Init(&config);
    if (!initialised) co_return false;
    auto record = [this](std::string_view name) {
      return [this, name](const TunEventPayload& p) {
        events.push_back(describe(name, p));
        // Asks the tunnel for its state from inside a callback, which would hang the loop if the
        // tunnel waited on itself here.
        if (name == kEventSetup) setupSawStarted = tun->IsStarted();
      };
    };
    tun->OnDisconnect(record(kEventDisconnect));
    tun->OnConnect(record(kEventConnect));
    tun->OnConnectFailure(record(kEventConnectFailure));
    tun->OnShutdownEvent(record(kEventShutdown));
    tun->OnSetupEvent(record(kEventSetup));
    tun->OnSessionTerminated(record(kEventSessionTerminated));
    tun->OnRefillPool(record(kEventRefillPool));
    tun->OnReconnectTerminated(record(kEventReconnectTerminated));
    // A new publisher per setUp starts the reset count at zero for each table row.
    publisher = std::make_shared<CountingPublisher>();
    tun->SetEventPublisher(publisher);
    co_return true;
  }

  // setUp, Start, and the first session's "tunSetup".
  Task<bool> startSession(std::function<void(fakes::EdgeScript&, Configuration&)> edit = {}) {
    // A flag, not `if (!co_await ...) co_return`: that form trips g++ 12 in a member coroutine.
    bool ready = co_await setUp(std::move(edit));
    if (ready) {
      tun->Start();
      ready = co_await untilEvent("tunSetup");
    }
    co_return ready;
  }

  // Waits until at least count events since the last setUp start with prefix. Earlier events count
  // too, so the second session's setup is awaited with a count of 2. A prefix of "tunSetup" is met
  // by "tunSetup(error)" as well as by "tunSetup(reply ok)".
  Task<bool> untilEvent(std::string_view prefix, std::size_t count = 1) {
    co_return co_await until([this, prefix, count] {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
               return e.starts_with(prefix);
             })) >= count;
    });
  }
  // Until exactly n waits are armed on the clock besides the metrics
  // writer's, which waits for its next tick while the tunnel is started.
  Task<bool> untilSleepers(std::size_t n) {
    // With the tunnel started, n = 2 means three sleepers: the keeper, the keep-alive timer and
    // the metrics writer. In the reconnect pause n = 1 means two. The match is exact, so a surplus
    // timer, such as one of a second loop, makes the wait fail.
    co_return co_await until([this, n] { return clock.sleepers() == n + (tun && tun->IsStarted() ? 1 : 0); });
  }
  // Fetches the pool anew at each poll, so the wait follows the tunnel to a new pool after a
  // Reset.
  Task<bool> untilPoolSize(std::size_t n) {
    co_return co_await until([this, n] { return tun->GetConnPool()->PoolSize() == n; });
  }
  // Counts since the edge was started or its request list was cleared, so the connect of the
  // session's first channel is included.
  std::size_t requestsTo(std::string_view path) const { return countOf(edge->paths(), path); }
  // Moves the clock on by one keeper tick once the keeper and the
  // keep-alive timer are both waiting.
  Task<bool> keeperTick() {
    // (See startSession for the form.)
    bool waiting = co_await untilSleepers(2);
    // The tick has only been released when this returns. Callers wait for the pool size or for the
    // timers to be armed again before they check its effect.
    if (waiting) clock.advance(5s);
    co_return waiting;
  }
  Task<void> finish() {
    // A script may have shut the tunnel down already, and a second Shutdown would be refused. The
    // edge closes last because the shutdown's logout still has to reach it.
    if (tun->IsStarted()) {
      EXPECT_TRUE((co_await tun->Shutdown()).has_value());
    }
    edge->close();
  }

  // Members are destroyed in reverse order, so the tunnel goes before the configuration and the
  // clocks it points to, and the loop goes last.
  platform::Loop loop;
  testing::TempDir logs;
  platform::FakeClock clock;
  platform::FakeClock probeClock;  // the channels' probes
  std::shared_ptr<fakes::FakeEdge> edge;
  Configuration config;
  std::shared_ptr<Tunnel> tun;
  std::vector<std::string> events;
  std::shared_ptr<CountingPublisher> publisher;
  // Not cleared by setUp: it holds the answer of the latest setup event, whichever table row that
  // came from.
  bool setupSawStarted = false;
};

using fakes::api::kInfo;
using fakes::api::kAuth;
// These are compared with the edge's recorded paths as whole strings.
constexpr const char* kIsAuth = "/api/v1.0/isauth";
constexpr const char* kConnect = "/api/v1.0/pool/connect";
constexpr const char* kRelay = "/api/v1.0/relay/make";
constexpr const char* kKeepAlive = "/api/v1.0/keepalive";
using fakes::api::kLogout;

constexpr const char* kNoServer =
    "Error: could not establish connection to network server.  Run 'check' command to diagnose network issues.\n";

// Plays one row per session script and compares the complete event list, request list, reset count
// and printed text. In the paths a lone kLogout at the end comes from the final shutdown. Two in a
// row are the logout at the session's end followed by the one of the shutdown during the pause or
// after the last pass. A refused login has neither, as there is no session to log out of.
TEST_F(ServiceTunnelTest, ScriptsGiveTheirExactEventsAndRequests) {
  using Fixture = ServiceTunnelTest;
  struct Case {
    const char* name;
    // Left empty, the row runs with the defaults of setUp.
    std::function<void(fakes::EdgeScript&, Configuration&)> edit;
    // What happens once the tunnel is started; a shutdown follows when it still runs.
    std::function<Task<bool>(Fixture&)> act;
    // The whole list in order, so an additional or repeated event fails the row as much as a
    // missing one.
    std::vector<std::string> events;
    std::vector<std::string> paths;
    int resets;       // session ends the monitors were told of, the final shutdown's included
    std::string out;  // what the loop printed
  };
  // The reset counts differ with how far a session came: a network event after a completed setup
  // gives 2 with the final shutdown, while a failed relay request or a refused first channel gives
  // 1.
  const Case cases[] = {
      {"the first pass",
       {},
       [](Fixture& f) -> Task<bool> { co_return co_await f.untilEvent("tunSetup"); },
       {"connect", "tunSetup(reply ok)", "tunShutdown"},
       {kInfo, kAuth, kConnect, kRelay, kLogout}, 1},
      {"a login that names the previous session",
       [](fakes::EdgeScript& s, Configuration&) { s.previous = wirlet::TunSession{.Host = "old-edge"}; },
       [](Fixture& f) -> Task<bool> { co_return co_await f.untilEvent("tunSetup"); },
       {"sessionTerminated(previous old-edge)", "connect", "tunSetup(reply ok)", "tunShutdown"},
       {kInfo, kAuth, kConnect, kRelay, kLogout}, 1},
      {"a failed keep-alive starts a new session on the same client",
       {},
       [](Fixture& f) -> Task<bool> {
         // Both session timers have to be armed before the clock moves. A timer armed after the
         // advance would count its 25 seconds from the new time and not fire.
         if (!co_await f.untilEvent("tunSetup") || !co_await f.untilSleepers(2)) co_return false;
         f.edge->dropSessions();
         // 25 seconds is the keep-alive interval. The edge has dropped the session by then, so
         // this first keep-alive fails and ends it.
         f.clock.advance(25s);
         // After the disconnect the keeper and keep-alive waits are gone and the one left is the
         // reconnect pause, 30 seconds by default.
         if (!co_await f.untilEvent("disconnect") || !co_await f.untilSleepers(1)) co_return false;
         f.clock.advance(30s);
         // The count is 2 because the first session's setup is still in the list.
         co_return co_await f.untilEvent("tunSetup", 2);
       },
       {"connect", "tunSetup(reply ok)", "sessionTerminated", "disconnect", "connect", "tunSetup(reply ok)",
        "tunShutdown"},
       {kInfo, kAuth, kConnect, kRelay, kKeepAlive, kLogout, kIsAuth, kInfo, kAuth, kConnect, kRelay, kLogout}, 2},
      {"a failed relay request: the error, then logout and release",
       [](fakes::EdgeScript& s, Configuration&) { s.relayFailure = true; },
       [](Fixture& f) -> Task<bool> {
         // The disconnect event comes after the release, so the pool has to be stopped by the time
         // it is seen.
         if (!co_await f.untilEvent("disconnect")) co_return false;
         co_return f.tun->GetConnPool()->IsStopped();
       },
       {"connect", "tunSetup(error)", "disconnect", "tunShutdown"},
       {kInfo, kAuth, kConnect, kRelay, kLogout, kLogout}, 1},
      {"a network event ends the session without sessionTerminated",
       {},
       [](Fixture& f) -> Task<bool> {
         if (!co_await f.untilEvent("tunSetup")) co_return false;
         f.tun->NetworkEvent("watchdog detected network change");
         co_return co_await f.untilEvent("disconnect");
       },
       {"connect", "tunSetup(reply ok)", "disconnect", "tunShutdown"},
       {kInfo, kAuth, kConnect, kRelay, kLogout, kLogout}, 2},
      {"the first data channel refused: logged out, no connect",
       [](fakes::EdgeScript& s, Configuration&) { s.dataChannelStatus = 503; },
       [](Fixture& f) -> Task<bool> { co_return co_await f.untilEvent("disconnect"); },
       {"disconnect", "tunShutdown"},
       {kInfo, kAuth, kConnect, kLogout, kLogout}, 1},
      {"a refused login prints the notice",
       [](fakes::EdgeScript& s, Configuration&) { s.authRefusal = "tunnel key revoked"; },
       [](Fixture& f) -> Task<bool> { co_return co_await f.untilEvent("disconnect"); },
       {"disconnect", "tunShutdown"},
       {kInfo, kAuth},
       1,
       kNoServer},
      {"a budget of one pass shuts the tunnel down",
       [](fakes::EdgeScript&, Configuration& c) { c.Reconnection = ReconnectionOpts{.Attempts = 1}; },
       [](Fixture& f) -> Task<bool> {
         if (!co_await f.untilEvent("tunSetup")) co_return false;
         // The one pass allowed was spent on the first session. When this event ends it there is
         // no pause and no second login; the tunnel shuts itself down, which gives "tunShutdown"
         // before "reconnectTerminated" and state 3.
         f.tun->NetworkEvent("end-to-end connectivity test failed");
         if (!co_await f.untilEvent("reconnectTerminated")) co_return false;
         co_return f.tun->State() == 3;
       },
       {"connect", "tunSetup(reply ok)", "tunShutdown", "reconnectTerminated"},
       {kInfo, kAuth, kConnect, kRelay, kLogout, kLogout}, 1},
      {"a shutdown during the pause ends it at once",
       [](fakes::EdgeScript& s, Configuration& c) {
         // The refused channel brings the loop to its pause quickly, and the interval of 7 seconds
         // replaces the default of 30.
         s.dataChannelStatus = 503;
         c.Reconnection = ReconnectionOpts{.Interval = 7};
       },
       [](Fixture& f) -> Task<bool> {
         // The shutdown has to find the loop inside the pause, so the pause must be armed first.
         if (!co_await f.untilEvent("disconnect") || !co_await f.untilSleepers(1)) co_return false;
         f.clock.advance(6s);  // one second of the pause left, never reached
         co_return (co_await f.tun->Shutdown()).has_value();
       },
       {"disconnect", "tunShutdown"},
       {kInfo, kAuth, kConnect, kLogout, kLogout}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // The row's closures and expected lists are used after the coroutine has ended, too, so the
    // comparisons below see the events and requests of the final shutdown.
    loop.run([&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await setUp(c.edit));
      EXPECT_TRUE(tun->Start().has_value());
      // Expectations rather than assertions from here on: a failed script must still reach
      // finish(), or the tunnel would run on into the next row.
      EXPECT_TRUE(co_await c.act(*this));
      co_await finish();
    }());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(edge->paths(), c.paths);
    EXPECT_EQ(publisher->resets, c.resets);
  }
  // The one callback that asked saw the tunnel started, without blocking the loop.
  EXPECT_TRUE(setupSawStarted);
  // The log is shared by all rows, so these lines show that some row produced them, not which one.
  std::string log = readFile(logs.file("trace.log"));
  EXPECT_NE(log.find("[DEBUG] tunnel.run: context cancelled, exiting..."), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] tunnel received network event: 'watchdog detected network change', terminating session"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] keepalive call failed, session is not valid"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] traffic relay request had failures"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] failure to establish a websocket for data connection"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] tunnel key revoked"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] modules/tunnel/Tunnel.run() exiting..."), std::string::npos);
}

TEST_F(ServiceTunnelTest, TheRelayRequestCarriesEveryRuleButPortsWithoutAService) {
  loop.run([&]() -> Task<void> {
    // Of the three port rules one may be sent: 5000 has a destination, 5001 has none, and the
    // third has a destination but public port 0.
    CO_ASSERT_TRUE(co_await startSession([](fakes::EdgeScript&, Configuration& c) {
      using wirlet::PortServiceRule;
      c.Https = {std::make_shared<wirlet::HttpServiceRule>(wirlet::HttpServiceRule{.Domain = "a.example"})};
      c.Ports = {std::make_shared<PortServiceRule>(PortServiceRule{.Port = 5000, .Destination = "127.0.0.1", .DstPort = 22}),
                 std::make_shared<PortServiceRule>(PortServiceRule{.Port = 5001}),
                 std::make_shared<PortServiceRule>(PortServiceRule{.Port = 0, .Destination = "127.0.0.1", .DstPort = 23})};
      c.PortMappings = {std::make_shared<wirlet::PortMapRule>(wirlet::PortMapRule{.ListenPort = 8080})};
    }));
    // The requests of a first pass come in a fixed order: 0 info, 1 login, 2 the data channel, 3
    // the relay request. The path is checked before the body is decoded, so a changed order fails
    // here and not as a decoding error.
    auto sent = edge->requests.at(3);
    CO_ASSERT_TRUE(sent.path == kRelay);
    auto request = platform::json::decodeAs<wirlet::RelayRequest>(sent.body);
    CO_ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Https.size(), 1u);
    // Asserted rather than expected, because the next line indexes the list.
    CO_ASSERT_TRUE(request->Ports.size() == 1u);
    EXPECT_EQ(request->Ports[0].Port, 5000);
    EXPECT_EQ(request->PortMappings.size(), 1u);
    // The login named the running platform and version.
    auto login = platform::json::decodeAs<wirlet::AuthRequest>(edge->requests.at(1).body);
    CO_ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->OS, "linux");
    EXPECT_EQ(login->Version, "v1.2.0");
    EXPECT_EQ(login->Arch, release::RunningArch());
    co_await finish();
  }());
}

TEST_F(ServiceTunnelTest, AnUnreachableEdgeIsTriedFiveTimesThenTheLoginIsAttempted) {
  loop.run([&]() -> Task<void> {
    // The error stays in place for the whole test, so it is the number of tries that ends the
    // probing, not a recovery of the edge.
    CO_ASSERT_TRUE(co_await setUp([](fakes::EdgeScript& s, Configuration&) { s.infoError = "down for maintenance"; }));
    tun->Start();
    // Each failed try is followed by a pause of one second, the last one included, so five tries
    // need five advances before the login goes out.
    for (int i = 0; i < kReachabilityTries; ++i) {
      CO_ASSERT_TRUE(co_await untilSleepers(1));  // the pause after a failed try
      clock.advance(1s);
    }
    CO_ASSERT_TRUE(co_await untilEvent("tunSetup"));
    auto paths = edge->paths();
    // Five info requests and then the login at index 5: a sixth info request would take its place
    // and fail the comparison.
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 6),
              (std::vector<std::string>{kInfo, kInfo, kInfo, kInfo, kInfo, kAuth}));
    co_await finish();
  }());
  std::string log = readFile(logs.file("trace.log"));
  EXPECT_EQ(occurrences(log, "[DEBUG] testing connection to - down for maintenance\n"), 5u);
  EXPECT_EQ(occurrences(log, "[DEBUG] using https://127.0.0.1:"), 1u);
}

TEST_F(ServiceTunnelTest, AShutdownInProgressRefusesASecondOneAndTheStateStaysStarted) {
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    CO_ASSERT_TRUE(co_await startSession());
    // Runs the first shutdown beside this coroutine. The tunnel is passed as an argument, which
    // the coroutine frame keeps; a capture would be gone with the temporary lambda.
    auto first = testing::startTask(ex, [](std::shared_ptr<Tunnel> t) -> Task<bool> {
      co_return (co_await t->Shutdown()).has_value();
    }(tun));
    co_await testing::yieldLoop(1);  // the first is now waiting for the loop to end
    // The state stays 2 until the loop has ended, so the state alone does not tell a running
    // tunnel from one that is stopping. The refusal below has to come from something else.
    EXPECT_EQ(tun->State(), 2);
    auto second = co_await tun->Shutdown();
    CO_ASSERT_TRUE(!second.has_value());
    EXPECT_EQ(second.error().message(), "tunnel is not in started state");
    EXPECT_TRUE(co_await first->wait());
    EXPECT_EQ(tun->State(), 3);
    // The tunnel is already stopped, so finish() is not needed and the edge is closed directly.
    edge->close();
  }());
  EXPECT_EQ(countOf(events, "tunShutdown"), 1u);
}

// Steps to one second before the interval ends, where no file may exist, and then over it twice.
// The second part points the tunnel at a folder that does not exist yet.
TEST_F(ServiceTunnelTest, TheMetricsWriterReplacesTheFileEachIntervalAndRetriesAfterAFailure) {
  const std::string file = logs.file("metrics.json");
  struct Case {
    const char* name;
    bool debug;
    platform::Duration interval;
  };
  const Case cases[] = {{"every 300 s", false, 300s}, {"every 5 s with debug", true, 5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before would satisfy the checks for existence below.
    std::filesystem::remove(file);
    loop.run([&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await startSession([&](fakes::EdgeScript&, Configuration& cfg) { cfg.Debug = c.debug; }));
      CO_ASSERT_TRUE(co_await untilSleepers(2));
      // 299 s or 4 s. The long step also sets off the keeper and the keep-alive, so the test waits
      // for their timers to be armed again before it goes on.
      clock.advance(c.interval - 1s);
      CO_ASSERT_TRUE(co_await untilSleepers(2));
      // A little real time, so that a write that came too early would have reached the disk before
      // the check.
      co_await testing::sleepFor(20ms);
      EXPECT_FALSE(std::filesystem::exists(file));
      for (int tick = 0; tick < 2; ++tick) {
        // The first tick needs just the second held back above, 299 + 1 = 300; the next one needs
        // a full interval.
        clock.advance(tick == 0 ? 1s : c.interval);
        CO_ASSERT_TRUE(co_await until([&] { return std::filesystem::exists(file); }));
        auto written = platform::json::decodeAs<std::vector<ConnMetric>>(readFile(file));
        CO_ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->size(), 1u);  // the one channel of the session
        // Removing the file makes its next appearance proof of a new write.
        std::filesystem::remove(file);
        CO_ASSERT_TRUE(co_await untilSleepers(2));
      }
      co_await finish();
    }());
  }

  // A folder that is missing: logged, and the next tick writes once it exists.
  const std::string folder = logs.file("later");
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession([&](fakes::EdgeScript&, Configuration& cfg) {
      cfg.Debug = true;
      // Only the metrics go to the missing folder. The trace log was opened in logs by SetUp and
      // stays readable there.
      cfg.DirPath = folder;
    }));
    CO_ASSERT_TRUE(co_await untilSleepers(2));
    clock.advance(5s);
    // The failure has to be logged before the folder is made, or the first tick might succeed and
    // the retry would go untested.
    CO_ASSERT_TRUE(co_await until([&] {
      return readFile(logs.file("trace.log")).find("[ERROR] open " + folder) != std::string::npos;
    }));
    std::filesystem::create_directory(folder);
    CO_ASSERT_TRUE(co_await untilSleepers(2));
    clock.advance(5s);
    CO_ASSERT_TRUE(co_await until([&] { return std::filesystem::exists(folder + "/metrics.json"); }));
    co_await finish();
  }());
  const std::string log = readFile(logs.file("trace.log"));
  // The writer opens a temporary name beside metrics.json. Searching for the reason from this
  // position on ties it to the failed open and not to an earlier line.
  const auto failed = log.find("[ERROR] open " + folder + "/metrics.json.tmp-");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find(": no such file or directory", failed), std::string::npos) << log;
  // No temporary file may stay behind once the write has succeeded.
  for (const auto& name : qrytide::testing::folderNames(folder)) EXPECT_FALSE(name.starts_with("metrics.json.tmp")) << name;
}

TEST_F(ServiceTunnelTest, AStreamTheEdgeOpensReachesItsPortRule) {
  loop.run([&]() -> Task<void> {
    testing::EchoServer echo(loop.executor());
    // Maps the echo server's port into 40000 to 59999, so a port of 33333 gives 40000 + 13333 =
    // 53333. It only has to match between the rule and the flow ID; nothing listens on it.
    const int publicPort = 40000 + echo.port() % 20000;
    CO_ASSERT_TRUE(co_await startSession([&](fakes::EdgeScript&, Configuration& c) {
      c.Ports = {std::make_shared<wirlet::PortServiceRule>(
          wirlet::PortServiceRule{.Port = publicPort, .Destination = "127.0.0.1", .DstPort = echo.port()})};
    }));
    // The stream names its target by the ID of protocol and public port, which is how the tunnel
    // finds the rule and dials the echo server.
    auto visitor = edge->openStream(tunnel::Flow{.Protocol = "tcp", .SrcPort = publicPort}.ID(), "198.51.100.4:1234");
    CO_ASSERT_TRUE(visitor.has_value());
    EXPECT_EQ(co_await testing::writeText(*visitor, "ping"), "ok");
    EXPECT_EQ(co_await testing::readText(*visitor), "ping");
    (void)(*visitor)->close();
    co_await finish();
  }());
  // The access log shows the visitor's address as the edge passed it on, without its port.
  EXPECT_NE(readFile(logs.file("access.log")).find("[198.51.100.4] tcp::"), std::string::npos);
}

// A port rule whose destination never reads holds the read loop of its
// channel once its stream's permits are used up; the prober then ends that
// channel, the keeper replaces it at its next tick and the other rule serves
// again.
TEST_F(ServiceTunnelTest, AChannelHeldByADestinationThatNeverReadsIsReplacedAtTheNextKeeperTick) {
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    testing::EchoServer echo(ex);
    // Connections complete in its backlog and are never read.
    auto deaf = platform::listenTcp(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(deaf.has_value());
    const int deafPort = (*deaf)->port();
    const int stalledPublic = 40000 + echo.port() % 20000;
    // Next to the first port, so the two rules have different flow IDs while sharing the one
    // channel.
    const int servedPublic = stalledPublic + 1;
    auto flow = [](int port) { return tunnel::Flow{.Protocol = "tcp", .SrcPort = port}.ID(); };
    CO_ASSERT_TRUE(co_await startSession([&](fakes::EdgeScript&, Configuration& c) {
      c.Ports = {std::make_shared<wirlet::PortServiceRule>(
                     wirlet::PortServiceRule{.Port = stalledPublic, .Destination = "127.0.0.1", .DstPort = deafPort}),
                 std::make_shared<wirlet::PortServiceRule>(
                     wirlet::PortServiceRule{.Port = servedPublic, .Destination = "127.0.0.1", .DstPort = echo.port()})};
    }));
    auto upload = edge->openStream(flow(stalledPublic), "198.51.100.4:1234");
    CO_ASSERT_TRUE(upload.has_value());
    // Spawned, because the writes stall once the buffers are full and the test has to go on. The
    // stream is an argument, so the coroutine frame holds it while the task runs.
    platform::spawn(
        ex,
        [](platform::StreamPtr s) -> Task<void> {
          // At most 100 writes of 1 MiB. The loop leaves early when a write fails, which is how
          // the task ends once the channel is closed.
          std::string chunk(1 << 20, 'u');
          for (int i = 0; i < 100; ++i) {
            if (!co_await s->write(chunk)) break;
          }
        }(*upload),
        "upload nobody reads");
    // Probe ticks until the held channel is given up (probes are answered
    // until the upload has filled every buffer on its way).
    auto pool = tun->GetConnPool();
    // Only probeClock moves here, so the keeper cannot refill the pool while the test waits for it
    // to become empty. The bound of 400 rounds of 10 ms ends the wait after some four seconds if
    // the channel is not given up.
    for (int i = 0; i < 400 && pool->PoolSize() > 0; ++i) {
      probeClock.advance(tunnel::kKeepAlivePeriod);
      co_await testing::sleepFor(10ms);
    }
    CO_ASSERT_TRUE(pool->PoolSize() == 0);
    // The edge must have dropped its end as well. Otherwise the wait for one channel below could
    // be met by the old one, and the visitor's stream could be opened on it.
    CO_ASSERT_TRUE(co_await until([&] { return edge->pool->PoolSize() == 0; }));

    CO_ASSERT_TRUE(co_await keeperTick());
    CO_ASSERT_TRUE(co_await untilPoolSize(1));
    CO_ASSERT_TRUE(co_await until([&] { return edge->pool->PoolSize() == 1; }));
    // The session's first channel and its replacement.
    EXPECT_EQ(requestsTo(kConnect), 2u);
    auto visitor = edge->openStream(flow(servedPublic), "198.51.100.5:1234");
    CO_ASSERT_TRUE(visitor.has_value());
    EXPECT_EQ(co_await testing::writeText(*visitor, "ping"), "ok");
    EXPECT_EQ(co_await testing::readText(*visitor), "ping");
    (void)(*visitor)->close();
    (void)(*upload)->close();
    (void)(*deaf)->close();
    co_await finish();
  }());
}

TEST_F(ServiceTunnelTest, TheKeeperAddsOneChannelPerTickUpToTheGrant) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession([](fakes::EdgeScript& s, Configuration&) { s.poolSize = 3; }));
    // Setting up a session opens one channel whatever the grant is; the rest is left to the
    // keeper.
    EXPECT_EQ(tun->GetConnPool()->PoolSize(), 1u);
    const std::size_t sizes[] = {2, 3};  // named: a braced list in a coroutine's range-for trips g++ 12
    for (std::size_t want : sizes) {
      CO_ASSERT_TRUE(co_await keeperTick());
      CO_ASSERT_TRUE(co_await untilPoolSize(want));
    }
    // A tick with the pool at its limit. When both timers are armed again the keeper has finished
    // it, so the count of connects below is final: one from the setup and two from the keeper.
    CO_ASSERT_TRUE(co_await keeperTick());
    CO_ASSERT_TRUE(co_await untilSleepers(2));  // the tick found the pool full
    EXPECT_EQ(requestsTo(kConnect), 3u);
    EXPECT_EQ(edge->pool->PoolSize(), 3u);
    co_await finish();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "tunSetup(reply ok)", "tunShutdown"}));
  EXPECT_NE(readFile(logs.file("trace.log")).find("[INFO] max pool size returned 3"), std::string::npos);
}

TEST_F(ServiceTunnelTest, AGrantOfNoChannelsIsTakenAsOne) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession([](fakes::EdgeScript& s, Configuration&) { s.poolSize = 0; }));
    // Two ticks give the keeper the chance to add a channel, or to drop the only one, if it took
    // the zero literally.
    for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE(co_await keeperTick());
    CO_ASSERT_TRUE(co_await untilSleepers(2));
    EXPECT_EQ(tun->GetConnPool()->PoolSize(), 1u);
    EXPECT_EQ(requestsTo(kConnect), 1u);
    co_await finish();
  }());
  EXPECT_NE(readFile(logs.file("trace.log")).find("[WARN] max pool size returned (0) from server was 0, defaulting to 1."),
            std::string::npos);
}

TEST_F(ServiceTunnelTest, ACutChannelIsRefilledWithoutAnEvent) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession([](fakes::EdgeScript& s, Configuration&) { s.poolSize = 2; }));
    CO_ASSERT_TRUE(co_await keeperTick());
    CO_ASSERT_TRUE(co_await untilPoolSize(2));
    edge->cutChannel(0);
    // The tunnel has to notice the cut before the tick. A tick that still found two channels would
    // add nothing, and the wait for two would be met by the old pair.
    CO_ASSERT_TRUE(co_await untilPoolSize(1));
    CO_ASSERT_TRUE(co_await keeperTick());
    CO_ASSERT_TRUE(co_await untilPoolSize(2));
    // One from the setup, one from the first tick and one in place of the cut channel.
    EXPECT_EQ(requestsTo(kConnect), 3u);
    co_await finish();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "tunSetup(reply ok)", "tunShutdown"}));
}

TEST_F(ServiceTunnelTest, ARefusedRefillEndsTheSessionThroughOneNetworkEvent) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession([](fakes::EdgeScript& s, Configuration&) { s.poolSize = 2; }));
    // Changed after the first channel is up, so the session exists and the refusal meets the
    // keeper's request for the second one.
    edge->script.dataChannelStatus = 503;
    CO_ASSERT_TRUE(co_await keeperTick());
    CO_ASSERT_TRUE(co_await untilEvent("disconnect"));
    // Within the reconnect pause the keeper of the ended session asks for nothing more.
    CO_ASSERT_TRUE(co_await untilSleepers(1));
    // Ten seconds cover two keeper ticks but stay below the reconnect pause of 30 seconds, so a
    // request seen here could only come from a keeper that outlived its session.
    clock.advance(5s);
    clock.advance(5s);
    co_await testing::sleepFor(20ms);
    // The first channel and the one refused attempt.
    EXPECT_EQ(requestsTo(kConnect), 2u);
    co_await finish();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "tunSetup(reply ok)", "disconnect", "tunShutdown"}));
  std::string log = readFile(logs.file("trace.log"));
  EXPECT_EQ(occurrences(log, "tunnel received network event: 'creating data connection failed', terminating session"),
            1u);
  // One exit line: the keeper of the ended session is gone, and no other was started.
  EXPECT_EQ(occurrences(log, "[INFO] maintainPool() exiting..."), 1u);
}

TEST_F(ServiceTunnelTest, TwoNetworkEventsEndOneSession) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession());
    // There is no suspension between the two calls, so the session loop cannot run in between and
    // the second event arrives while the first is still pending. It must be dropped, not kept for
    // the next session.
    tun->NetworkEvent("first");
    tun->NetworkEvent("second");
    CO_ASSERT_TRUE(co_await untilEvent("disconnect"));
    CO_ASSERT_TRUE(co_await untilSleepers(1));
    clock.advance(30s);
    CO_ASSERT_TRUE(co_await untilEvent("tunSetup", 2));
    co_await testing::sleepFor(20ms);  // the new session stays up
    co_await finish();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "tunSetup(reply ok)", "disconnect", "connect",
                                              "tunSetup(reply ok)", "tunShutdown"}));
  std::string log = readFile(logs.file("trace.log"));
  EXPECT_EQ(occurrences(log, "network event: 'first'"), 1u);
  // A second event held back would have ended the new session and been logged then.
  EXPECT_EQ(occurrences(log, "network event: 'second'"), 0u);
}

TEST_F(ServiceTunnelTest, TwoStartsRunOneLoopAndALiveSessionCostsOneRequest) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await setUp());
    EXPECT_TRUE(tun->Start().has_value());
    // The second Start reports success but starts nothing. A second loop would show as surplus
    // timers and a second login below.
    EXPECT_TRUE(tun->Start().has_value());
    CO_ASSERT_TRUE(co_await untilEvent("tunSetup"));
    CO_ASSERT_TRUE(co_await untilSleepers(2));
    EXPECT_EQ(requestsTo(kAuth), 1u);
    EXPECT_EQ(countOf(events, "connect"), 1u);

    // Cleared so that the list below holds just what GetServerConnection asks: one check that the
    // session is valid, with no new login.
    edge->requests.clear();
    auto client = co_await tun->GetServerConnection();
    CO_ASSERT_TRUE(client.has_value());
    EXPECT_EQ(*client, wirlet::client::DefaultClient());
    EXPECT_EQ(edge->paths(), std::vector<std::string>{kIsAuth});

    // A second shutdown finds the tunnel stopped.
    co_await finish();
    // finish() has already awaited the real shutdown, so this one finds state 3 and is refused
    // without a second "tunShutdown".
    auto again = co_await tun->Shutdown();
    CO_ASSERT_TRUE(!again.has_value());
    EXPECT_EQ(again.error().message(), "tunnel is not in started state");
  }());
  EXPECT_EQ(countOf(events, "tunShutdown"), 1u);
}

TEST_F(ServiceTunnelTest, AResetMidSessionReleasesTheOldPoolAndTheKeeperFillsTheNew) {
  loop.run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await startSession([](fakes::EdgeScript& s, Configuration&) { s.poolSize = 2; }));
    auto old = tun->GetConnPool();
    auto oldResolver = tun->GetTunResolver();
    // Replaces the pool and the resolver under a running session. The state stays 2 and no event
    // is sent; the login and its grant of two channels remain in force.
    EXPECT_TRUE((co_await tun->Reset(&config)).has_value());
    EXPECT_TRUE(old->IsStopped());
    EXPECT_NE(tun->GetConnPool(), old);
    EXPECT_NE(tun->GetTunResolver(), oldResolver);
    EXPECT_EQ(tun->State(), 2);
    // The new pool starts empty, so the keeper needs two ticks to reach the grant, where a new
    // session would begin with one channel.
    const std::size_t sizes[] = {1, 2};
    for (std::size_t want : sizes) {
      CO_ASSERT_TRUE(co_await keeperTick());
      CO_ASSERT_TRUE(co_await untilPoolSize(want));
    }
    co_await finish();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "tunSetup(reply ok)", "tunShutdown"}));
}

TEST_F(ServiceTunnelTest, LifeCycleOutsideASession) {
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    Tunnel fresh(ex);
    auto nil = co_await fresh.Init(nullptr);
    CO_ASSERT_TRUE(!nil.has_value());
    EXPECT_EQ(nil.error().message(), "invalid (nil) configuration");
    // A refused Init leaves the tunnel as it was, in state 0.
    EXPECT_EQ(fresh.State(), 0);

    Configuration c;
    int lost = 0, kept = 0;
    auto tunnel = std::make_shared<Tunnel>(ex);
    // Registered before Init, which discards it: lost is still 0 after the shutdown at the end.
    tunnel->OnShutdownEvent([&](const TunEventPayload&) { ++lost; });
    EXPECT_TRUE((co_await tunnel->Init(&c)).has_value());
    EXPECT_EQ(tunnel->State(), 1);
    auto twice = co_await tunnel->Init(&c);
    CO_ASSERT_TRUE(!twice.has_value());
    EXPECT_EQ(twice.error().message(), "tunnel object previous initialized");
    tunnel->OnShutdownEvent([&](const TunEventPayload&) { ++kept; });
    tunnel->OnShutdownEvent([&](const TunEventPayload&) { ++kept; });  // registered twice: called twice

    auto notStarted = co_await tunnel->Shutdown();
    CO_ASSERT_TRUE(!notStarted.has_value());
    EXPECT_EQ(notStarted.error().message(), "tunnel is not in started state");
    // The refused shutdown calls no callbacks.
    EXPECT_EQ(kept, 0);
    // Not started and not started before: a network event is ignored.
    tunnel->NetworkEvent("ignored");

    // Restart of a tunnel that is not started starts it; without a session
    // the shutdown neither releases nor logs out.
    c.ServerHost = "127.0.0.1:" + std::to_string(testing::freePort());
    EXPECT_TRUE((co_await tunnel->Restart()).has_value());
    EXPECT_TRUE(tunnel->IsStarted());
    EXPECT_TRUE((co_await tunnel->Shutdown()).has_value());
    EXPECT_EQ(tunnel->State(), 3);
    EXPECT_EQ(lost, 0);
    // One completed shutdown times two registrations of the callback.
    EXPECT_EQ(kept, 2);
  }());
  EXPECT_NE(readFile(logs.file("trace.log")).find("[WARN] tunnel is not in started state"), std::string::npos);
}

// Zero and negative values count as unset: the interval falls back to 30 seconds and the attempts
// to -1, which sets no limit. The fields are judged separately, so an interval of -2 with 3
// attempts gives 30 and 3.
TEST(ServiceTunnelSettings, ReconnectionIsReadOnceFromTheConfiguration) {
  struct Case {
    std::optional<ReconnectionOpts> reconnection;
    int interval;
    int attempts;
  };
  const Case cases[] = {
      {std::nullopt, 30, -1},
      {ReconnectionOpts{.Interval = 0, .Attempts = 0}, 30, -1},
      {ReconnectionOpts{.Interval = 7, .Attempts = -5}, 7, -1},
      {ReconnectionOpts{.Interval = -2, .Attempts = 3}, 30, 3},
  };
  for (const auto& c : cases) {
    testing::TestLoop loop;
    Configuration config;
    config.Reconnection = c.reconnection;
    auto tun = std::make_shared<Tunnel>(loop.executor());
    ASSERT_TRUE(loop.run(tun->Init(&config)).has_value());
    EXPECT_EQ(tun->ReconnectInterval(), c.interval);
    EXPECT_EQ(tun->ReconnectAttempts(), c.attempts);
    EXPECT_EQ(tun->KeepAliveInterval(), 25);
    // A Reset does not read them again.
    Configuration other;
    other.Reconnection = ReconnectionOpts{.Interval = 99, .Attempts = 99};
    // The other configuration asks for 99, which must not replace the interval taken at Init.
    loop.run(tun->Reset(&other));
    EXPECT_EQ(tun->ReconnectInterval(), c.interval);
  }
}

// Splits at colons and accepts exactly two parts, otherwise both strings are empty. An empty user
// still counts as a part, so ":pass" keeps its password, while "a:b:c" is dropped whole and not
// cut after the second part.
TEST(ServiceServerConnection, SocksCredentialsOnlyFromExactlyTwoParts) {
  struct Case {
    const char* auth;
    std::pair<std::string, std::string> want;
  };
  const Case cases[] = {
      {"user:pass", {"user", "pass"}}, {"user", {}}, {"a:b:c", {}}, {"", {}}, {":pass", {"", "pass"}},
  };
  for (const auto& c : cases) EXPECT_EQ(socksCredentials(c.auth), c.want) << c.auth;
}

TEST_F(ServiceTunnelTest, DataChannelsGoThroughTheSocksProxyWithCredentialsOnlyFromAPair) {
  // The proxy insists on a password, so a connection that comes up proves that the credentials
  // were sent.
  testing::Dante dante(/*requirePassword=*/true);
  struct Case {
    std::string auth;
    bool connects;
  };
  const Case cases[] = {
      {std::string(testing::Dante::kUser) + ":" + testing::Dante::kPassword, true},
      {std::string(testing::Dante::kUser) + ":" + testing::Dante::kPassword + ":extra", false},
      {testing::Dante::kUser, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    // Both are globals and have to be set before the session starts; TearDown clears them.
    SOCKS5Address = dante.address();
    SOCKS5Auth = c.auth;
    // The trace log grows over all cases. Its length now is cut off later, so that a refusal
    // logged by one case is not found again in the next.
    std::string before = readFile(logs.file("trace.log"));
    loop.run([&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await setUp());
      tun->Start();
      // Without usable credentials the data channel fails, so the pass ends in "disconnect" and
      // there is no "connect" before it.
      CO_ASSERT_TRUE(co_await untilEvent(c.connects ? "tunSetup" : "disconnect"));
      co_await finish();
    }());
    EXPECT_EQ(countOf(events, "connect"), c.connects ? 1u : 0u);
    std::string log = readFile(logs.file("trace.log")).substr(before.size());
    // Without a pair the proxy is offered no sign-in at all, and refuses.
    EXPECT_EQ(log.find("no acceptable authentication methods") != std::string::npos, !c.connects) << log;
  }
}

}  // namespace
}  // namespace qrytide::service
