// The uptime monitor against loopback sites: what one check counts, the HTTP
// and HTTPS probes, and the watch task's failure count on a FakeClock.
#include "modules/service/conn_monitor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "modules/trace/trace.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "support/async.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/testcerts.h"
#include "support/text.h"

namespace qrytide::service {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using testing::readFile;
using testing::until;

// A loopback site that answers every request with `status` (or never, when
// silent), over TLS when given a certificate. It keeps the requests it read
// and counts the exchanges the client has closed.
class Site : public std::enable_shared_from_this<Site> {
 public:
  // Returns null when the address cannot be listened on; callers use that to skip cases on hosts
  // without IPv6 or without access to port 443.
  static std::shared_ptr<Site> start(platform::Executor ex, const std::string& address,
                                     platform::CertificatePtr cert = nullptr) {
    auto l = platform::listenTcp(ex, address);
    if (!l) return nullptr;
    auto site = std::make_shared<Site>();
    // Set before the accept loop is spawned, because the loop takes its listener from the site.
    site->listener = std::shared_ptr<platform::TcpListener>(std::move(*l));
    site->cert = std::move(cert);
    platform::spawn(ex, acceptLoop(site), "site accept");
    return site;
  }
  ~Site() { close(); }
  // Closing the listener makes the pending accept fail, which ends the accept loop.
  void close() {
    if (listener) (void)listener->close();
  }
  int port() const { return listener->port(); }

  // Read when the reply is written, so a test can change the answer between two checks.
  int status = 200;
  bool silent = false;
  std::vector<std::string> requests;
  // Grows only after the client has closed, so reaching n tells a test that the client is through
  // with n exchanges.
  std::size_t closed = 0;
  std::shared_ptr<platform::TcpListener> listener;
  platform::CertificatePtr cert;

 private:
  static Task<void> acceptLoop(std::shared_ptr<Site> self) {
    auto l = self->listener;
    std::weak_ptr<Site> weak = self;
    // Only a weak reference stays while the loop waits. A strong one would keep the site alive, so
    // its destructor would not run to close the listener and end this loop.
    self.reset();
    for (;;) {
      auto c = co_await l->accept();
      auto site = weak.lock();
      // Ends the loop when the listener is closed or the site is gone.
      if (!c || !site) co_return;
      // Each connection gets its own task, so one that is held open does not keep the next from
      // being accepted.
      platform::spawn(co_await boost::asio::this_coro::executor, serve(site, *c), "site conn");
    }
  }
  static Task<void> serve(std::shared_ptr<Site> self, platform::StreamPtr conn) {
    std::vector<std::byte> buf(4096);
    // Comes before the TLS branch, so a silent site leaves a handshake unanswered just as it does
    // a request. The loop drops what it reads until the client goes away.
    if (self->silent) {
      while (co_await conn->read(buf)) {
      }
      co_return;
    }
    if (self->cert) {
      platform::TlsServerConfig tlsConfig;
      // Gives the same certificate whatever name the client asks for.
      tlsConfig.certificate = [cert = self->cert](const platform::ClientHello&) -> Task<platform::Result<platform::CertificatePtr>> {
        co_return cert;
      };
      // Named apart from the co_await: g++ 12 mishandles temporaries there.
      auto handshake = platform::tlsServer(conn, std::move(tlsConfig));
      auto tls = co_await std::move(handshake);
      // A client that rejects the certificate ends here, before a request is recorded.
      if (!tls) co_return;
      conn = *tls;
    }
    std::string request;
    // The head may arrive in pieces, so reading goes on up to the blank line. That is the whole
    // request for a HEAD, which has no body.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->read(buf);
      if (!n) co_return;
      request.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Recorded before the reply is sent, so a client that has its answer finds its request already
    // listed.
    self->requests.push_back(request);
    (void)co_await conn->write(fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: 0\r\n\r\n", self->status));
    // The client closes once it has the reply.
    while (co_await conn->read(buf)) {
    }
    ++self->closed;
  }
};

// Counts what the monitor asks of the tunnel.
struct CountingTunnel final : TunnelControl {
  // Keeps the reasons in order, so a test can check both how often the session was ended and why.
  void NetworkEvent(std::string reason) override { reasons.push_back(std::move(reason)); }
  Task<platform::Status> Restart() override {
    ++restarts;
    co_return platform::ok();
  }
  std::vector<std::string> reasons;
  int restarts = 0;
};

using testing::occurrences;

// The edit runs after the default domain is set, so a case can replace site.test with a name of
// its own.
HttpRule httpRule(std::function<void(wirlet::HttpServiceRule&)> edit) {
  auto rule = std::make_shared<wirlet::HttpServiceRule>();
  rule->Domain = "site.test";
  edit(*rule);
  return rule;
}

// The first port is the public side of the tunnel; destination and dstPort are the upstream behind
// it.
PortRule portRule(int port, std::string destination, int dstPort) {
  auto rule = std::make_shared<wirlet::PortServiceRule>();
  rule->Port = port;
  rule->Destination = std::move(destination);
  rule->DstPort = dstPort;
  return rule;
}

// A loopback address of this process's own, so that listeners on fixed
// ports (the public HTTPS port) do not meet those of other test runs.
std::string ownLoopback() { return fmt::format("127.0.{}.{}", 1 + getpid() % 200, 2 + getpid() % 250); }

// Gives each test its own loop, log folder and FakeClock. The monitor waits on that clock, so its
// intervals and timeouts pass when a test advances it, while sleepFor pauses in real time to let
// the loop run.
class ConnMonitorTest : public ::testing::Test {
 public:
  void SetUp() override {
    loop.start();
    // Debug level is needed because some of the expected lines are debug lines.
    ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
  }
  std::string log() const { return readFile(logs.file("trace.log")); }
  // May return null, so a caller with an address that can be unavailable has to check before use.
  std::shared_ptr<Site> site(const std::string& address, int status = 200) {
    auto s = Site::start(loop.executor(), address);
    if (s) s->status = status;
    return s;
  }
  std::shared_ptr<ConnMonitor> monitor(int interval = 30, int limit = 2) {
    auto m = NewConnMonitor(loop.executor(), interval, limit, &clock);
    m->Tun = tun;
    EXPECT_TRUE(m->Init(&config).has_value());
    return m;
  }

  platform::Loop loop;
  testing::TempDir logs;
  platform::FakeClock clock;
  Configuration config;
  std::shared_ptr<CountingTunnel> tun = std::make_shared<CountingTunnel>();
};

TEST_F(ConnMonitorTest, SettingsOfTheConstructorAndOfInit) {
  struct Case {
    int interval, limit, wantInterval, wantLimit;
  };
  // An interval of 10 or 0 becomes 30, and a limit of 0 or -1 becomes 2. Each value is corrected
  // by itself: 0 with 5 gives 30 and 5.
  for (const Case& c : {Case{10, 0, 30, 2}, Case{45, 3, 45, 3}, Case{30, -1, 30, 2}, Case{0, 5, 30, 5}}) {
    auto m = NewConnMonitor(loop.executor(), c.interval, c.limit, &clock);
    EXPECT_TRUE(m->Init(&config).has_value());
    EXPECT_EQ(m->Interval(), c.wantInterval) << c.interval << "/" << c.limit;
    EXPECT_EQ(m->MaxErrors(), c.wantLimit) << c.interval << "/" << c.limit;
  }
  // Built without NewConnMonitor, the monitor falls back to other defaults: 180 and 1 instead of
  // 30 and 2.
  auto zero = std::make_shared<ConnMonitor>(loop.executor(), &clock);
  EXPECT_EQ(zero->Init(nullptr).error().message(), "invalid (nil) configuration");
  // A failed Init leaves the state at 0, and the same object can still be initialised afterwards.
  EXPECT_EQ(zero->State(), 0);
  ASSERT_TRUE(zero->Init(&config).has_value());
  EXPECT_EQ(zero->Interval(), 180);
  EXPECT_EQ(zero->MaxErrors(), 1);
  EXPECT_EQ(zero->State(), 1);
  // State 1 means initialised but not started, and Shutdown refuses it.
  EXPECT_EQ(zero->Shutdown().error().message(), "watchdog is not in started state");
}

TEST_F(ConnMonitorTest, GetHostPort) {
  struct Case {
    const char* name;
    std::function<void(wirlet::HttpServiceRule&)> edit;
    std::string host;
    int port;
    // True when a web root is the rule's sole source, which leaves no host and port to connect to.
    bool staticOnly;
    std::string error;  // a part of the error's text when it fails
  };
  const Case cases[] = {
      {"destination", [](auto& r) { r.Destination = "10.0.0.5", r.Port = 8080, r.UpstreamURL = "http://u:1"; },
       "10.0.0.5", 8080, false, ""},
      {"upstream URL", [](auto& r) { r.UpstreamURL = "http://up.test:8081/app"; }, "up.test", 8081, false, ""},
      {"upstream URL, IPv6", [](auto& r) { r.UpstreamURL = "https://[::1]:9443"; }, "::1", 9443, false, ""},
      {"destination without port", [](auto& r) { r.Destination = "d", r.UpstreamURL = "http://up.test:81"; },
       "up.test", 81, false, ""},
      {"upstream URL without port", [](auto& r) { r.UpstreamURL = "http://up.test"; }, "", 0, false,
       "missing port in address"},
      {"web root", [](auto& r) { r.WebRoot = "/srv/www"; }, "", 0, true, ""},
      {"nothing", [](auto&) {}, "", 0, false, "http traffic doesn't include enough information to make connection"},
  };
  for (const Case& c : cases) {
    auto got = getHostPort(*httpRule(c.edit));
    // A row with an error text expects a failure, and its host and port are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.name;
    EXPECT_EQ(got->port, c.port) << c.name;
    EXPECT_EQ(got->staticOnly, c.staticOnly) << c.name;
  }
}

TEST_F(ConnMonitorTest, ACheckCountsTheRulesItCouldProbe) {
  struct Sites {
    std::shared_ptr<Site> ok, notFound, failing, pub, v6;
    // A port on which nothing listens, for an upstream or public side that is down.
    int down;
  };
  struct Case {
    const char* name;
    // Takes the sites as an argument because their ports are known only once they listen.
    std::function<void(Sites&, Configuration&)> rules;
    // tested means that a rule got as far as a probe, passed that a probe succeeded. Tested
    // without passed is thus a failed check, and neither means there was nothing to judge by.
    bool tested, passed;
    // Also shows whether the check went on to this site or ended before it.
    std::size_t failingRequests;      // HEAD requests the failing site got
    std::vector<std::string> lines;  // in the log of the check
  };
  const Case cases[] = {
      {"no rules", [](Sites&, Configuration&) {}, false, false, 0, {}},
      {"tcp upstream down, http fails",
       [](Sites& s, Configuration& c) {
         // The upstream is down, so this rule is logged and passed over. The check goes on to the
         // web rule, whose 503 makes the result tested but not passed.
         c.Ports = {portRule(s.pub->port(), "127.0.0.1", s.down)};
         c.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = s.failing->port(); })};
       },
       true, false, 1,
       {"[INFO] upstream application for port ",
        "[INFO] host and port information for http rule: host 127.0.0.1, port ", ", static-only false",
        "[DEBUG] testing http service http://site.test", "[DEBUG] connecting using HTTP"}},
      {"tcp upstream up, public side down",
       [](Sites& s, Configuration& c) { c.Ports = {portRule(s.down, "127.0.0.1", s.ok->port())}; }, true, false, 0,
       {"[INFO] end-to-end connectivity test for port "}},
      {"tcp passes and ends the check",
       [](Sites& s, Configuration& c) {
         // Port rules come before web rules and the first pass ends the check, so the failing site
         // gets no request.
         c.Ports = {portRule(s.pub->port(), "127.0.0.1", s.ok->port())};
         c.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = s.failing->port(); })};
       },
       true, true, 0, {}},
      {"rules without destination are skipped",
       [](Sites& s, Configuration& c) {
         // One rule has no destination and the other has destination port 0; either is enough to
         // leave a rule out.
         c.Ports = {portRule(s.pub->port(), "", s.ok->port()), portRule(s.pub->port(), "127.0.0.1", 0)};
       },
       false, false, 0, {}},
      {"404 passes",
       [](Sites& s, Configuration& c) {
         c.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = s.notFound->port(); })};
       },
       true, true, 0, {}},
      {"503 fails, the next rule passes",
       [](Sites& s, Configuration& c) {
         // The failing site is asked first and gets its one request, then the second rule turns
         // the result into a pass.
         c.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = s.failing->port(); }),
                    httpRule([&](auto& r) { r.UpstreamURL = fmt::format("http://127.0.0.1:{}/app", s.ok->port()); })};
       },
       true, true, 1, {}},
      {"http upstream down is not tested",
       [](Sites& s, Configuration& c) {
         // Nothing accepts the connection at the upstream, so the rule is not counted as tested,
         // unlike one that answers with 503.
         c.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = s.down; })};
       },
       false, false, 0, {}},
      {"upstream URL without port is skipped",
       [](Sites&, Configuration& c) { c.Https = {httpRule([](auto& r) { r.UpstreamURL = "http://127.0.0.1"; })}; },
       false, false, 0,
       {"[INFO] host and port information for http rule: host , port 0, static-only false",
        "[ERROR] address 127.0.0.1: missing port in address"}},
      {"plain web root only is not tested",
       [](Sites&, Configuration& c) { c.Https = {httpRule([](auto& r) { r.WebRoot = "/srv"; })}; }, false, false, 0,
       {"static-only true"}},
      {"IPv6 destination",
       [](Sites& s, Configuration& c) {
         // Reads v6 without a check, which holds because the loop below skips this case when that
         // site could not listen.
         c.Https = {httpRule([&](auto& r) { r.Destination = "::1", r.Port = s.v6->port(); })};
       },
       true, true, 0, {}},
  };
  auto ex = loop.executor();
  std::string pubHost = ownLoopback();
  // The values follow the order of the members in Sites, with the unused port last.
  Sites sites{site("127.0.0.1:0"), site("127.0.0.1:0", 404), site("127.0.0.1:0", 503), site(pubHost + ":0"),
              site("[::1]:0"), testing::freePort()};
  // The IPv6 site is left out here, as a host without IPv6 should still run the other cases.
  ASSERT_TRUE(sites.ok && sites.notFound && sites.failing && sites.pub);
  std::string failingRequest;
  for (const Case& c : cases) {
    if (!sites.v6 && std::string_view(c.name).starts_with("IPv6")) {
      std::cerr << "skipping " << c.name << ": no IPv6 loopback here\n";
      continue;
    }
    SCOPED_TRACE(c.name);
    config = Configuration{};
    // The host at which the public side of the port rules is reached.
    config.ServerHost = pubHost;
    c.rules(sites, config);
    sites.failing->requests.clear();
    // The log grows through all cases, so only the part after this point belongs to the current
    // one.
    std::size_t logStart = log().size();
    auto m = monitor();
    auto [tested, passed] = loop.run(m->stat());
    EXPECT_EQ(tested, c.tested);
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(sites.failing->requests.size(), c.failingRequests);
    if (!sites.failing->requests.empty()) failingRequest = sites.failing->requests.front();
    std::string lines = log().substr(logStart);
    for (const auto& line : c.lines) EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
  }
  EXPECT_TRUE(failingRequest.starts_with("HEAD / HTTP/1.1\r\nHost: site.test\r\n")) << failingRequest;
}

// A secure rule is probed at its public HTTPS address, whatever its upstream.
TEST_F(ConnMonitorTest, ASecureRuleGoesOverTlsToItsDomain) {
  testing::TestCa ca;
  // The domain is itself a loopback address, so no name lookup is involved.
  std::string domain = ownLoopback();
  auto tlsSite = Site::start(loop.executor(), domain + ":443", ca.issue({domain}));
  // Port 443 may need privileges or be taken, and then the test is skipped rather than failed.
  if (!tlsSite) GTEST_SKIP() << "cannot listen on " << domain << ":443";
  // Would fail a probe with its 503, so the passing case shows that the upstream was not asked.
  auto upstream = site("127.0.0.1:0", 503);
  config.Https = {httpRule([&](auto& r) {
    r.Domain = domain, r.Secure = true, r.Destination = "127.0.0.1", r.Port = upstream->port();
  })};
  struct Case {
    const char* name;
    std::string caFile;
    bool passed;
  };
  // The second case looks for the test CA among the system roots, where it is missing. The check
  // then counts as tested but not passed.
  for (const Case& c : {Case{"trusted", ca.caFile(), true}, Case{"system roots", "", false}}) {
    SCOPED_TRACE(c.name);
    auto m = monitor();
    m->probeCaFile = c.caFile;
    auto [tested, passed] = loop.run(m->stat());
    EXPECT_TRUE(tested);
    EXPECT_EQ(passed, c.passed);
  }
  // One request for two checks: the one that did not trust the certificate stopped in the
  // handshake.
  ASSERT_EQ(tlsSite->requests.size(), 1u);
  EXPECT_TRUE(tlsSite->requests[0].starts_with(fmt::format("HEAD / HTTP/1.1\r\nHost: {}\r\n", domain)));
  EXPECT_TRUE(upstream->requests.empty());
  EXPECT_NE(log().find("[DEBUG] connecting using HTTPS"), std::string::npos);
}

// A site that takes the connection and never answers fails the probe once
// the bound has passed on the monitor's clock, and not before.
TEST_F(ConnMonitorTest, ASilentSiteFailsWithinTheBound) {
  std::string domain = ownLoopback();
  auto silent = site("127.0.0.1:0");
  auto silent443 = site(domain + ":443");
  silent->silent = true;
  // This site has no certificate and needs none, since it keeps quiet from the first byte of the
  // handshake.
  if (silent443) silent443->silent = true;
  struct Case {
    const char* name;
    bool secure;
  };
  for (const Case& c : {Case{"response", false}, Case{"handshake", true}}) {
    // Without a listener on port 443 only the handshake case is left out.
    if (c.secure && !silent443) continue;
    SCOPED_TRACE(c.name);
    config.Https = {httpRule([&](auto& r) {
      r.Domain = domain, r.Secure = c.secure, r.Destination = "127.0.0.1", r.Port = silent->port();
    })};
    auto m = monitor();
    loop.run([&]() -> Task<void> {
      auto check = testing::startTask(loop.executor(), m->stat());
      // One sleeper means the probe is waiting for its timeout. Advancing the clock earlier would
      // move time before that wait had begun.
      CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
      co_await testing::sleepFor(20ms);
      EXPECT_FALSE(check->done());
      // Stops one second short of the bound; the second advance reaches it exactly, so together
      // they show it is neither shorter nor longer.
      clock.advance(kProbeTimeout - 1s);
      co_await testing::sleepFor(20ms);
      EXPECT_FALSE(check->done());
      clock.advance(1s);
      auto [tested, passed] = co_await check->wait();
      // The connection was accepted, so the silence counts as a failed check and not as an
      // untested rule.
      EXPECT_TRUE(tested);
      EXPECT_FALSE(passed);
    }());
  }
  EXPECT_NE(log().find("[ERROR] i/o timeout"), std::string::npos) << log();
}

// The watch task against a site whose answer each step sets: 'F' a failed
// check, 'P' a passed one, 'R' a session reset.
TEST_F(ConnMonitorTest, FailedChecksInARowEndTheSession) {
  struct Case {
    const char* steps;
    std::size_t events;
  };
  auto upstream = site("127.0.0.1:0");
  config.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = upstream->port(); })};
  // With a limit of 2, FFPFF gives two events: the second F reaches the limit and the count starts
  // again, P leaves it at 0, and the last two F reach it once more. In FPF and FRF the middle step
  // clears the count, so it ends at 1.
  for (const Case& c : {Case{"FF", 1}, Case{"FPF", 0}, Case{"FRF", 0}, Case{"FFFF", 2}, Case{"FFPFF", 2},
                        Case{"PPP", 0}}) {
    SCOPED_TRACE(c.steps);
    tun->reasons.clear();
    // Starts from zero for each case, as the wait below compares it with this case's own number of
    // checks.
    upstream->closed = 0;
    auto m = monitor(30, 2);
    loop.run([&]() -> Task<void> {
      m->Start();
      std::size_t checks = 0;
      for (const char* s = c.steps; *s; ++s) {
        CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
        if (*s == 'R') {
          m->Reset();
          // The old sleep may still be counted right after Reset, so the watch task gets time to
          // begin its new one before the next step looks at sleepers.
          co_await testing::sleepFor(20ms);
          continue;
        }
        // Set before the clock moves, because the advance sets off the check that will read it.
        upstream->status = *s == 'F' ? 503 : 200;
        clock.advance(30s);
        ++checks;
        // Both conditions are needed: the first says the exchange is over, the second that the
        // watch task is back in its interval sleep with the probe's timeout gone.
        CO_ASSERT_TRUE(co_await until([&] { return upstream->closed == checks && clock.sleepers() == 1; }));
      }
      EXPECT_EQ(tun->reasons.size(), c.events);
      for (const auto& r : tun->reasons) EXPECT_EQ(r, "end-to-end connectivity test failed");
      EXPECT_TRUE(m->Shutdown().has_value());
      EXPECT_EQ(m->State(), 3);
      // The clock is shared by all cases, so a watch task left sleeping on it would be mistaken
      // for the next case's.
      CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 0; }));
    }());
  }
}

// A reset restarts the interval: the check comes a whole interval after it.
TEST_F(ConnMonitorTest, AResetRestartsTheInterval) {
  auto upstream = site("127.0.0.1:0");
  config.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = upstream->port(); })};
  auto m = monitor(30, 2);
  loop.run([&]() -> Task<void> {
    m->Start();
    CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
    clock.advance(20s);
    m->Reset();
    // Gives the watch task time to replace its sleep, so that the wait below does not see the old
    // one.
    co_await testing::sleepFor(20ms);
    CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
    // 40 seconds have now passed since Start but only 20 since the reset, so no check is due. The
    // 10 seconds added below complete the interval.
    clock.advance(20s);
    co_await testing::sleepFor(20ms);
    EXPECT_TRUE(upstream->requests.empty());
    clock.advance(10s);
    EXPECT_TRUE(co_await until([&] { return upstream->closed == 1; }));
    EXPECT_TRUE(m->Shutdown().has_value());
  }());
}

// Shutdown and Start at once (as the dashboard does on every "tunSetup")
// leave one watch task: one check per interval, one shutdown line.
TEST_F(ConnMonitorTest, ShutdownAndStartLeaveOneWatchTask) {
  auto upstream = site("127.0.0.1:0");
  config.Https = {httpRule([&](auto& r) { r.Destination = "127.0.0.1", r.Port = upstream->port(); })};
  auto m = monitor(30, 2);
  loop.run([&]() -> Task<void> {
    m->Start();
    CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
    // No co_await stands between this and the Start calls, so this coroutine does not pause to let
    // the first watch task finish before the second is started.
    EXPECT_TRUE(m->Shutdown().has_value());
    m->Reset();
    EXPECT_TRUE(m->Start().has_value());
    EXPECT_TRUE(m->Start().has_value());  // already started: nothing more
    co_await testing::sleepFor(20ms);
    CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
    for (std::size_t i = 1; i <= 3; ++i) {
      clock.advance(30s);
      // A second watch task would show up here as an extra exchange or an extra sleeper.
      CO_ASSERT_TRUE(co_await until([&] { return upstream->closed == i && clock.sleepers() == 1; }));
    }
    co_await testing::sleepFor(20ms);
    EXPECT_EQ(upstream->requests.size(), 3u);
    // Three Start calls leave two lines, since the last one found the monitor already started.
    EXPECT_EQ(occurrences(log(), "[INFO] connection monitor routine has started"), 2u);
    EXPECT_EQ(occurrences(log(), "[INFO] connection monitor routine is shutdown"), 1u);
    EXPECT_TRUE(m->Shutdown().has_value());
    CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 0; }));
  }());
  // The final Shutdown adds the second line, one for each watch task started.
  EXPECT_EQ(occurrences(log(), "[INFO] connection monitor routine is shutdown"), 2u);
}

}  // namespace
}  // namespace qrytide::service
