// The port mapper, the loopback SOCKS port and the gateway starter over a
// real tunnel session with the fake edge, whose end of the internal SOCKS
// flow is a real dante. Dante connects only to 127.0.0.1, so every
// destination here is a loopback service. The session's timers run on a
// FakeClock: the pool keeper adds a channel only when a test moves it on.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/resolver/port.h"
#include "modules/service/gateway.h"
#include "modules/service/port_mapper.h"
#include "modules/service/socks.h"
#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/command.h"
#include "support/dante.h"
#include "support/echo_server.h"
#include "support/peer_process.h"
#include "support/stream_io.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::service {
namespace {

using namespace std::chrono_literals;
using platform::StreamPtr;
using platform::Task;
using testing::readFile;

// The banner is built with this length and the client reads exactly this many bytes, so a short
// delivery shows up as a read error and not as a smaller match.
constexpr std::size_t kBannerSize = 20000;

// The fixed seed gives the same bytes on every run, and each generated number is cut to its low
// eight bits. The result can hold zero bytes and unprintable ones, so compare it as a std::string
// and keep it out of failure messages.
std::string patterned(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

using testing::occurrences;

// A service that speaks first: the banner on every connection, before any
// request; the connection then stays open until its peer closes it.
Task<void> bannerService(std::shared_ptr<platform::TcpListener> l, std::string banner) {
  // The loop ends when accept fails, which is how closing the listener in TearDown stops this
  // task.
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    // Every connection gets its own task, so a client that stays connected does not hold up the
    // next accept. The lambda takes its data as parameters and captures nothing: parameters are
    // kept in the coroutine's frame, while captures would die with the temporary lambda at its
    // first suspension.
    platform::spawn(
        co_await boost::asio::this_coro::executor,
        [](StreamPtr conn, std::string b) -> Task<void> {
          // What is read here is thrown away; waiting for it is what holds the connection open
          // after the banner. A failed write goes straight to the close.
          if (co_await conn->write(b)) (void)co_await testing::readText(conn);
          (void)conn->close();
        }(*c, banner),
        "banner conn");
  }
}

// An HTTP service whose answer is the request line it got ("echo: GET /x HTTP/1.1").
Task<void> requestLineService(std::shared_ptr<platform::TcpListener> l) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    platform::spawn(
        co_await boost::asio::this_coro::executor,
        [](StreamPtr conn) -> Task<void> {
          std::string got = co_await testing::readText(conn, 4096);
          // Keeps the text before the first line break: "GET /x HTTP/1.1\r\nHost: ..." gives
          // "echo: GET /x HTTP/1.1". With no line break, find returns npos and substr keeps
          // everything that was read.
          std::string body = "echo: " + got.substr(0, got.find("\r\n"));
          (void)co_await conn->write(
              fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
          (void)conn->close();
        }(*c),
        "http conn");
  }
}

// A connection to a local port, kept open across steps of a test.
struct Client {
  // Null after a failed dial. Both methods below dereference it without a check, so a caller has
  // to test it first.
  StreamPtr conn;
  // Sends data (from a task of its own, so both directions flow at once) and
  // reads as many bytes back: what came, or "error: ...".
  Task<std::string> roundTrip(std::string data) {
    auto ex = conn->get_executor();
    auto writer = testing::startTask(ex, testing::writeInPieces(conn, data));
    // The echo is as long as what was sent, so the size of data is the number of bytes to wait
    // for. Writing 300,000 bytes to the end before reading any could fill the buffers in both
    // directions and stall the two sides.
    co_return co_await read(data.size());
  }
  // Gives either exactly n bytes or an error text; bytes that came before a failure are dropped.
  // The ten seconds cover the whole read, and they are measured on platform::steadyClock(), not on
  // the fixture's FakeClock.
  Task<std::string> read(std::size_t n) {
    std::string got(n, '\0');
    conn->setReadDeadline(platform::steadyClock().after(10s));
    auto st = co_await platform::readFull(*conn, std::as_writable_bytes(std::span(got)));
    if (!st) co_return "error: " + st.error().message();
    co_return got;
  }
};

// The dial error itself is dropped: a failure comes back as a Client with a null conn.
Task<Client> dial(std::string address) {
  auto c = co_await platform::dialTcp(address, 5s);
  co_return Client{c ? *c : nullptr};
}

// A local address of a listener bound to every interface.
std::string loopbackOf(const std::string& address) { return "127.0.0.1:" + address.substr(address.rfind(':') + 1); }

// Port 0 lets the system choose a free port, which a test then learns from Addresses(). The
// transport is passed on as written, because its exact spelling decides whether the rule is
// served.
PortMapping mapping(std::string transport, int port, int dstPort) {
  return std::make_shared<wirlet::PortMapRule>(
      wirlet::PortMapRule{.ListenPort = port, .DstPort = dstPort, .Destination = "127.0.0.1", .Transport = transport});
}

// Each test gets a started tunnel session with one pooled channel, an echo server, a banner
// service and an HTTP service. Test bodies reach the objects that live on the loop through onLoop
// or loop.run, and judge the outcome by the bytes that come back and by the trace log.
class ForwardingTest : public ::testing::Test {
 protected:
  // The order matters: the loop must run before anything is run on it, the trace must be open
  // before the session writes to it, and the name server and TLS settings must be in place before
  // the session starts.
  void SetUp() override {
    loop.start();
    ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
    // Server discovery asks a silent name server: the client keeps the
    // edge address it was given.
    doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
    TLSInsecure = true;  // the fake edge shows a certificate of a test CA
    ASSERT_TRUE(loop.run(startSession()));
    // Start returning does not yet mean a usable session. Tests need both the setup event and the
    // one channel the edge's script asks for, and both are checked on the loop.
    ASSERT_TRUE(testing::waitUntil([&] { return onLoop([&] { return setups > 0 && poolSize() == 1; }); }));
  }
  // GoogleTest calls this even when an ASSERT in SetUp failed, so tun and edge may still be null
  // here.
  void TearDown() override {
    // The tunnel is shut down while the edge is still there to talk to, then the edge goes, then
    // the services it could reach. Closing the listeners also ends the accept loops of the service
    // tasks.
    loop.run([&]() -> Task<void> {
      if (tun && tun->IsStarted()) (void)co_await tun->Shutdown();
      if (edge) edge->close();
      for (auto& l : services) (void)l->close();
      echo.reset();
      // The flow table belongs to the process and not to the fixture, so a rule such as the one
      // for site.test would otherwise still be there for the next test.
      resolver::FlowTable::process()->releaseFlows();
      co_return;
    }());
    // The default client, the name servers and TLSInsecure also live outside the fixture and are
    // put back for the tests that follow.
    wirlet::client::SetDefaultClient(nullptr);
    doh::SetNameServers("");
    TLSInsecure = false;
  }

  // Runs on the loop and builds from the far end inwards: the services first, then the edge, then
  // the configuration, which needs the edge's port and key, and last the tunnel. It returns false
  // at the first step that fails, which SetUp turns into a fatal failure.
  Task<bool> startSession() {
    auto ex = loop.executor();
    echo = std::make_unique<testing::EchoServer>(ex);
    bannerPort = serve(bannerService, banner);
    httpPort = serve(requestLineService);
    // The edge is given dante's port, so dante is what answers SOCKS requests that come through
    // the tunnel.
    auto started = fakes::FakeEdge::start(ex, {.tls = true, .serverPool = true, .socksPort = dante.port()});
    if (!started) co_return false;
    edge = *started;
    edge->script.poolSize = 1;
    config.ServerHost = "127.0.0.1:" + std::to_string(edge->port());
    config.ServerKey = edge->script.key;
    config.Version = "v1.2.0";
    config.DirPath = logs.str();
    TunnelSettings settings;
    // The tunnel gets a pointer to the fixture's clock, so the clock has to outlive it.
    settings.clock = &clock;
    tun = std::make_shared<Tunnel>(ex, settings);
    auto initialised = co_await tun->Init(&config);
    if (!initialised) co_return false;
    // Registered before Start, so that the first setup event is counted too; SetUp waits for it.
    tun->OnSetupEvent([this](const TunEventPayload&) { ++setups; });
    co_return tun->Start().has_value();
  }

  // Listens on a port chosen by the system and returns that port. The listener is shared between
  // the service's task and the services list, through which TearDown closes it. A failed listen
  // throws, since there is no port to return.
  template <class F, class... Args>
  int serve(F service, Args... args) {
    auto l = platform::listenTcp(loop.executor(), "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    std::shared_ptr<platform::TcpListener> listener(std::move(*l));
    services.push_back(listener);
    platform::spawn(loop.executor(), service(listener, args...), "test service");
    return listener->port();
  }

  // Runs f on the loop and returns its value.
  template <class F>
  auto onLoop(F f) -> decltype(f()) {
    using T = decltype(f());
    // The callable is moved into a coroutine parameter and so lives as long as the task. Callers
    // may capture locals by reference, because run does not return before the value is there.
    return loop.run([](F g) -> Task<T> { co_return g(); }(std::move(f)));
  }
  // Asks the tunnel for its pool on every call, since a Reset puts a new one in place of the old.
  // Callers run it through onLoop.
  std::size_t poolSize() const { return tun->GetConnPool()->PoolSize(); }
  // Moves the session's clock on until the pool has its one channel again.
  bool refilled() {
    // Each poll moves the clock on by five seconds, so three polls make fifteen. Polling stops as
    // soon as the pool holds one channel, and the result is false if that does not happen before
    // waitUntil gives up.
    return testing::waitUntil([&] {
      return onLoop([&] {
        clock.advance(5s);
        return poolSize() == 1;
      });
    });
  }
  // A failed dial comes back as the text "dial failed" and a failed read as "error: ...", so
  // either one shows up as a mismatch in the caller's comparison.
  std::string roundTrip(const std::string& address, const std::string& data) {
    return loop.run([](std::string a, std::string d) -> Task<std::string> {
      auto c = co_await dial(a);
      if (!c.conn) co_return "dial failed";
      std::string got = co_await c.roundTrip(d);
      (void)c.conn->close();
      co_return got;
    }(address, data));
  }
  // Returns the response body alone on success. With -sS curl prints no progress but still reports
  // errors, and 2>&1 puts them in the returned text, so a failure starts with "curl: (".
  std::string curlSocks(const std::string& socks, const std::string& path) {
    return testing::runShell(
        fmt::format("curl -sS --max-time 10 --socks5-hostname {} http://127.0.0.1:{}{} 2>&1", socks, httpPort, path));
  }
  // Reads the whole file anew on each call. A test that wants only the new lines remembers the
  // earlier size and cuts the text there.
  std::string log() const { return readFile(logs.file("trace.log")); }

  // Declared first and therefore destroyed last, after the members that were made with its
  // executor.
  platform::Loop loop;
  testing::TempDir logs;
  testing::Dante dante{/*requirePassword=*/false};
  // Declared before tun, so it is destroyed after the fixture has let go of the tunnel that points
  // to it.
  platform::FakeClock clock;
  std::unique_ptr<testing::EchoServer> echo;
  std::vector<std::shared_ptr<platform::TcpListener>> services;
  // Built together with the fixture, before SetUp, so it is ready when startSession hands it to
  // the banner service.
  std::string banner = patterned(kBannerSize, 7);
  int bannerPort = 0;
  int httpPort = 0;
  std::shared_ptr<fakes::FakeEdge> edge;
  Configuration config;
  std::shared_ptr<Tunnel> tun;
  // Raised by the setup event handler and read through onLoop.
  int setups = 0;
};

TEST_F(ForwardingTest, PortMappingsReachTheirDestinationsThroughTheSocksServer) {
  config.PortMappings = {
      mapping("tcp", 0, echo->port()),       // served
      mapping("TCP", 0, echo->port()),       // not exactly "tcp": skipped
      mapping("", 0, echo->port()),          // skipped
      mapping("tcp", -1, echo->port()),      // a negative port: skipped
      mapping("tcp", 0, bannerPort),         // served
  };
  auto mapper = std::make_shared<PortMapper>(loop.executor());
  mapper->Tun = tun;
  ASSERT_TRUE(mapper->Init(&config).has_value());
  // The states seen in these tests are 0 before a successful Init, 1 after it, 2 after Start and 3
  // after Shutdown.
  EXPECT_EQ(mapper->State(), 1);
  auto started = onLoop([&] { return mapper->Start(); });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(mapper->State(), 2);
  auto addresses = onLoop([&] { return mapper->Addresses(); });
  // Two of the five rules are served. Skipped rules leave no gap in the list, so index 0 is the
  // first echo rule and index 1 is the banner rule, although that one stands fifth.
  ASSERT_EQ(addresses.size(), 2u);
  for (const auto& a : addresses) EXPECT_TRUE(a.starts_with("0.0.0.0:")) << a;

  const std::string data = patterned(300'000, 1);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print up to 300,000 bytes of binary data
  // on a mismatch.
  EXPECT_TRUE(roundTrip(loopbackOf(addresses[0]), data) == data);
  // The banner comes right behind the CONNECT reply, before anything is sent.
  std::string got = loop.run([](std::string a) -> Task<std::string> {
    auto c = co_await dial(a);
    if (!c.conn) co_return "dial failed";
    std::string b = co_await c.read(kBannerSize);
    (void)c.conn->close();
    co_return b;
  }(loopbackOf(addresses[1])));
  // The first 80 characters are enough to show an "error: ..." text without printing the whole
  // banner.
  EXPECT_TRUE(got == banner) << got.substr(0, 80);

  std::string text = log();
  // Two listeners were added, and each then took one connection, the echo round trip and the
  // banner read, so every line below is expected twice as well.
  EXPECT_EQ(occurrences(text, "[DEBUG] added port repeater\n"), 2u) << text;
  EXPECT_EQ(occurrences(text, "[DEBUG] accepted new port map client\n"), 2u);
  EXPECT_EQ(occurrences(text, "[DEBUG] dialed connection to socks proxy on Wirlet\n"), 2u);
  EXPECT_EQ(occurrences(text, "[DEBUG] execute SOCKS connect to upstream service\n"), 2u);
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
  onLoop([&] { return mapper->Shutdown(); });
}

TEST_F(ForwardingTest, AListenFailureStopsTheWalkLogsTwoLinesAndARefreshTriesAgain) {
  // Bound to all interfaces, like the mapper's own listeners, so that a rule for the same port
  // collides with it.
  auto busy = onLoop([&] { return platform::listenTcp(loop.executor(), "0.0.0.0:0"); });
  ASSERT_TRUE(busy.has_value());
  const int busyPort = (*busy)->port();
  struct Case {
    std::string name;
    PortMapping first;
    std::string error;     // the start of the listen error
    bool servedAfterFree;  // a Refresh serves both once the port is free
  };
  const Case cases[] = {
      {"a port in use", mapping("tcp", busyPort, echo->port()), fmt::format("listen tcp 0.0.0.0:{}: ", busyPort),
       true},
      {"udp is never served", mapping("udp", 0, echo->port()), "listen udp 0.0.0.0:0: port mappings forward tcp only",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = log();
    // The failing rule comes first and a good one second. That the good one is not served either
    // shows that Start stops at the first failure.
    config.PortMappings = {c.first, mapping("tcp", 0, echo->port())};
    auto mapper = std::make_shared<PortMapper>(loop.executor());
    mapper->Tun = tun;
    ASSERT_TRUE(mapper->Init(&config).has_value());
    auto started = onLoop([&] { return mapper->Start(); });
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message().starts_with(c.error)) << started.error().message();
    // The state moves on to 2 although Start failed and nothing listens; the Refresh below works
    // from there.
    EXPECT_EQ(mapper->State(), 2);
    EXPECT_TRUE(onLoop([&] { return mapper->Addresses(); }).empty());
    std::string added = log().substr(before.size());
    auto errorLine = added.find("[ERROR] " + c.error);
    // The second line names the port as the rule gives it, so the udp case expects "could not
    // listen on 0".
    auto ruleLine = added.find(fmt::format("[ERROR] could not listen on {} for port mapping rule\n", c.first->ListenPort));
    EXPECT_NE(errorLine, std::string::npos) << added;
    EXPECT_NE(ruleLine, std::string::npos) << added;
    EXPECT_LT(errorLine, ruleLine);
    EXPECT_EQ(added.find("added port repeater"), std::string::npos) << added;

    // Runs in both passes, but only the first case has a rule that needs this port. The udp rule
    // is refused whether the port is free or not.
    onLoop([&] { return (*busy)->close(); });
    auto refreshed = loop.run(mapper->Refresh());
    EXPECT_EQ(refreshed.has_value(), c.servedAfterFree);
    EXPECT_EQ(mapper->State(), 2);
    auto addresses = onLoop([&] { return mapper->Addresses(); });
    // It is both or none: once the port is free the two rules are served, while the udp rule stops
    // the walk again before the good one is reached.
    ASSERT_EQ(addresses.size(), c.servedAfterFree ? 2u : 0u);
    // Index 1 is the second rule, the one that had nothing wrong with it and was held back by the
    // first.
    if (c.servedAfterFree) EXPECT_EQ(roundTrip(loopbackOf(addresses[1]), "after the refresh"), "after the refresh");
    onLoop([&] { return mapper->Shutdown(); });
    EXPECT_EQ(mapper->State(), 3);
  }
}

TEST_F(ForwardingTest, ARefreshKeepsEstablishedRelaysAndServesTheNewListeners) {
  config.PortMappings = {mapping("tcp", 0, echo->port())};
  auto mapper = std::make_shared<PortMapper>(loop.executor());
  mapper->Tun = tun;
  ASSERT_TRUE(mapper->Init(&config).has_value());
  ASSERT_TRUE(onLoop([&] { return mapper->Start(); }).has_value());
  // Copied into a string of its own, because the vector it comes from is a temporary. It is needed
  // later to find the old listener's line in the log.
  const std::string old = onLoop([&] { return mapper->Addresses(); }).at(0);
  // The whole scenario is one coroutine on the loop, so the mapper is called directly here and not
  // through onLoop. Capturing by reference works because run returns only when the coroutine has
  // finished.
  loop.run([&]() -> Task<void> {
    // Established connections, with data moving while the listeners change.
    std::vector<Client> busy;
    for (int i = 0; i < 3; ++i) busy.push_back(co_await dial(loopbackOf(old)));
    // A successful dial shows only that the local port accepted. The echo shows that the relay to
    // the service is up before the listeners are replaced.
    for (auto& c : busy) EXPECT_EQ(co_await c.roundTrip("before"), "before");
    auto refreshed = co_await mapper->Refresh();
    EXPECT_TRUE(refreshed.has_value());
    EXPECT_EQ(mapper->State(), 2);
    const std::string data = patterned(200'000, 3);
    for (auto& c : busy) EXPECT_TRUE(co_await c.roundTrip(data) == data);
    // The address is asked for again: the rule has port 0, so the new listener gets whatever port
    // the system gives it.
    auto fresh = co_await dial(loopbackOf(mapper->Addresses().at(0)));
    // The plain ASSERT macros use a return statement, which a coroutine does not allow, hence the
    // CO_ form.
    CO_ASSERT_TRUE(fresh.conn != nullptr);
    EXPECT_EQ(co_await fresh.roundTrip("new listener"), "new listener");
    for (auto& c : busy) (void)c.conn->close();
    (void)fresh.conn->close();
  }());
  // The old listener's accept task ended with its close.
  EXPECT_NE(log().find(fmt::format("[ERROR] accept tcp {}: use of closed network connection\n", old)),
            std::string::npos)
      << log();
  onLoop([&] { return mapper->Shutdown(); });
}

TEST_F(ForwardingTest, TheSocksPortCarriesTheClientsOwnSocksSession) {
  // Picked in advance because, unlike a mapping rule, the SOCKS setting cannot be 0: Init refuses
  // that value.
  const int socksPort = testing::freePort();
  config.Proxies = ProxiesConfig{.SOCKS = socksPort};
  auto socks = std::make_shared<SOCKS>(loop.executor());
  socks->Tun = tun;
  ASSERT_TRUE(socks->Init(&config).has_value());
  ASSERT_TRUE(onLoop([&] { return socks->Start(); }).has_value());
  EXPECT_EQ(socks->State(), 2);
  EXPECT_EQ(socks->Address(), fmt::format("127.0.0.1:{}", socksPort));
  const std::string address = socks->Address();

  // curl speaks SOCKS to the local port and the answer comes from the HTTP service behind dante,
  // so a correct body proves the whole path.
  EXPECT_EQ(curlSocks(address, "/first"), "echo: GET /first HTTP/1.1");
  std::string text = log();
  EXPECT_NE(text.find(fmt::format("[DEBUG] Starting SOCKS listener on port {}\n", socksPort)), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] received SOCKS connections\n"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] relaying connection via connection pool\n"), std::string::npos);

  // Without a data channel the client's connection is closed after the error
  // line, and the port goes on serving once a channel is back.
  onLoop([&] {
    // The pool holds a single channel, so cutting index 0 empties it.
    edge->cutChannel(0);
    return 0;
  });
  // The tunnel notices the cut some time later. Without this wait the next request could still
  // find the old channel in the pool.
  ASSERT_TRUE(testing::waitUntil([&] { return onLoop([&] { return poolSize() == 0; }); }));
  std::string refused = curlSocks(address, "/second");
  EXPECT_TRUE(refused.starts_with("curl: (")) << refused;
  // The line may land just after the client saw its connection close.
  EXPECT_TRUE(testing::waitUntil([&] { return log().find("[ERROR] no data channel relays available\n") != std::string::npos; }))
      << log();
  ASSERT_TRUE(refilled());
  EXPECT_EQ(curlSocks(address, "/third"), "echo: GET /third HTTP/1.1");

  // A second Start changes nothing; a port in use is logged and returned,
  // and the state is 2 all the same.
  EXPECT_TRUE(onLoop([&] { return socks->Start(); }).has_value());
  // A second object with the same configuration, and so the same port, which the first one still
  // holds.
  auto taken = std::make_shared<SOCKS>(loop.executor());
  taken->Tun = tun;
  ASSERT_TRUE(taken->Init(&config).has_value());
  auto failed = onLoop([&] { return taken->Start(); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(taken->State(), 2);
  EXPECT_NE(log().find("[ERROR] " + failed.error().message() + "\n"), std::string::npos);
}

TEST_F(ForwardingTest, MappingsTheSocksPortAndTheGatewayFollowTheTunnelAcrossAReset) {
  config.PortMappings = {mapping("tcp", 0, echo->port())};
  config.Proxies = ProxiesConfig{.SOCKS = testing::freePort()};
  config.Gateway = GatewayConfig{.HTTP = testing::freePort()};
  auto mapper = std::make_shared<PortMapper>(loop.executor());
  auto socks = std::make_shared<SOCKS>(loop.executor());
  auto gateway = std::make_shared<Gateway>(resolver::GatewayOptions{.bindHost = "127.0.0.1"});
  // All three share the tunnel and not a particular pool, which is what lets them go on after the
  // pool is replaced.
  mapper->Tun = socks->Tun = gateway->Tun = tun;
  ASSERT_TRUE(mapper->Init(&config).has_value());
  ASSERT_TRUE(socks->Init(&config).has_value());
  ASSERT_TRUE(gateway->Init(&config).has_value());
  ASSERT_TRUE(onLoop([&] { return mapper->Start(); }).has_value());
  ASSERT_TRUE(onLoop([&] { return socks->Start(); }).has_value());
  ASSERT_TRUE(loop.run(gateway->Start()).has_value());
  const std::string mapped = loopbackOf(onLoop([&] { return mapper->Addresses(); }).at(0));

  // Kept so that the old pool can still be asked after the Reset whether it was stopped.
  auto old = onLoop([&] { return tun->GetConnPool(); });
  ASSERT_TRUE(loop.run(tun->Reset(&config)).has_value());
  ASSERT_TRUE(onLoop([&] { return old->IsStopped(); }));
  // The new pool gets its channel only when the fake clock moves, so the requests below have to
  // wait for this.
  ASSERT_TRUE(refilled());
  // Taken after the refill, so the checks below see only lines from traffic on the new pool, not
  // those of the reset itself.
  const std::size_t before = log().size();

  // The address was read before the Reset, so this also shows that the mapper's listener stayed
  // open through it.
  EXPECT_EQ(roundTrip(mapped, "after the reset"), "after the reset");
  EXPECT_EQ(curlSocks(socks->Address(), "/after-reset"), "echo: GET /after-reset HTTP/1.1");
  // A host without a local rule reaches the SOCKS server on the new pool
  // (what it then finds on port 80 of this machine does not matter here).
  testing::runShell(fmt::format("curl -sS --max-time 10 -H 'Host: 127.0.0.1' http://127.0.0.1:{}/ 2>&1",
                                config.Gateway->HTTP));
  std::string text = log().substr(before);
  EXPECT_NE(text.find("[DEBUG] dialed connection request to socks proxy on Wirlet\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("connection pool is stopped"), std::string::npos) << text;
}

TEST_F(ForwardingTest, TheGatewayStartsOnTheConfiguredPortsOnce) {
  // The rule is for port 80, while the gateway listens on a free port. The request below sends
  // "Host: site.test" without a port.
  const tunnel::Flow site{.Protocol = "tcp", .DestHost = "site.test", .SrcPort = 80};
  resolver::FlowTable::process()->addToFlows(site, resolver::newPortResolver(site.ID(), "127.0.0.1", httpPort), nullptr,
                                             nullptr);
  struct Case {
    std::string name;
    GatewayConfig ports;
    std::string error;  // empty: started
  };
  const Case cases[] = {
      {"no ports", {}, "no ports (HTTP, TLS) to serve on"},
      {"both ports", {.HTTP = testing::freePort(), .TLS = testing::freePort()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.Gateway = c.ports;
    auto gateway = std::make_shared<Gateway>(resolver::GatewayOptions{.bindHost = "127.0.0.1"});
    gateway->Tun = tun;
    ASSERT_TRUE(gateway->Init(&config).has_value());
    auto st = loop.run(gateway->Start());
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // Unlike the mapper and the SOCKS port, which go to 2 even when Start fails, the gateway
      // stays at 1.
      EXPECT_EQ(gateway->State(), 1);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(gateway->State(), 2);
    EXPECT_TRUE(loop.run(gateway->Start()).has_value());  // started: nothing more
    EXPECT_EQ(gateway->GatewayResolver()->httpAddress(), fmt::format("127.0.0.1:{}", c.ports.HTTP));
    EXPECT_EQ(gateway->GatewayResolver()->tlsAddress(), fmt::format("127.0.0.1:{}", c.ports.TLS));
    // The answer carries the path /gw, so the request reached the HTTP service that the local rule
    // for site.test points to.
    EXPECT_EQ(testing::runShell(fmt::format("curl -sS --max-time 10 -H 'Host: site.test' http://127.0.0.1:{}/gw 2>&1",
                                            c.ports.HTTP)),
              "echo: GET /gw HTTP/1.1");
    (void)loop.run(gateway->GatewayResolver()->Release());
  }
}

// Needs no session: Init refuses these configurations before anything is started, and the loop
// serves only to supply an executor and is not started.
TEST(ForwardingInit, RefusesWhatCannotBeServed) {
  platform::Loop loop;
  Configuration noProxies;
  Configuration zero;
  zero.Proxies = ProxiesConfig{.SOCKS = 0};
  Configuration negative;
  negative.Proxies = ProxiesConfig{.SOCKS = -5};
  struct Case {
    std::string component;
    Configuration* config;
    std::string error;
  };
  const Case cases[] = {
      {"socks", nullptr, "invalid (nil) configuration"},
      {"socks", &noProxies, "proxies configuration is invalid (nil)"},
      {"socks", &zero, "no SOCKS port set in proxies configuration"},
      {"socks", &negative, "no SOCKS port set in proxies configuration"},
      {"port mapper", nullptr, "invalid (nil) configuration"},
      {"gateway", nullptr, "invalid (nil) configuration"},
  };
  for (const auto& c : cases) {
    platform::Status st = platform::ok();
    // Not a state these tests expect, so a branch that forgot to set it would fail the check for
    // 0.
    int state = -1;
    if (c.component == "socks") {
      SOCKS s(loop.executor());
      st = s.Init(c.config);
      // Read inside the branch because the component is destroyed at its end; the checks after the
      // branches use the copies.
      state = s.State();
    } else if (c.component == "port mapper") {
      PortMapper m(loop.executor());
      st = m.Init(c.config);
      state = m.State();
    } else {
      Gateway g;
      st = g.Init(c.config);
      state = g.State();
    }
    ASSERT_FALSE(st.has_value()) << c.component << " " << c.error;
    EXPECT_EQ(st.error().message(), c.error) << c.component;
    EXPECT_EQ(state, 0) << c.component;
  }
}

}  // namespace
}  // namespace qrytide::service
