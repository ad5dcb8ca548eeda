/*
 * Sends visitor streams through a PoolPair to sites built from HTTP rules and checks what comes
 * back: replies, log lines, session and connection counts. Apart from the refusal test, which
 * hands streams to a resolver directly, the tests register rules through a Tunnel in a FlowTable,
 * and the client side of the pair picks the site by flow ID. The coroutines run on the fixture's
 * loop, and loop.run blocks until they finish, which is why they may refer to the test's locals.
 * Logs are read after that, when they hold the lines of all cases of a test. A rule must be
 * registered before a visitor opens its flow.
 */
#include "modules/resolver/http.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <regex>
#include <stdexcept>

#include "platform/tcp.h"
#include "site_fixture.h"
#include "support/nginx.h"
#include "support/stream_io.h"
#include "tunnel/conn.h"

namespace qrytide::resolver {
namespace {

using platform::Status;
using platform::Task;
using testing::fetch;
using testing::PoolPair;

// Looked for as a part of the body, so the rest of the page is free to change. Three rows of the
// chain table use it to show that a rule ended up with no other terminal step.
constexpr std::string_view kHelloWorld = "Your tunnel is working!";

// The upstream of a taken-over connection: answers an upgrade with 101 and
// then echoes every byte; answers an HTTP/1.0 request with a body that runs
// until the close, a line every 20 ms. Counts the connections that ended.
class RawUpstream {
 public:
  // Port 0 lets the system choose a free port, which port() then reports to the rules. The accept
  // loop gets its own shares of the listener and the counter instead of `this`, so it may still be
  // running when the object is gone.
  explicit RawUpstream(platform::Executor ex) {
    auto l = platform::listenTcp(ex, "127.0.0.1:0");
    if (!l) throw std::runtime_error("raw upstream: " + l.error().message());
    listener_ = std::shared_ptr<platform::TcpListener>(std::move(*l));
    platform::spawn(ex, acceptLoop(listener_, ended_), "raw upstream");
  }
  // Stops new connections: acceptLoop returns at its first failed accept. Connections already in
  // serve are left to end by themselves, which is why they share the counter.
  ~RawUpstream() { listener_->close(); }
  int port() const { return listener_->port(); }
  // A plain int with no lock. serve raises it on the executor, so read it from a coroutine on the
  // same loop.
  int ended() const { return *ended_; }

 private:
  // Takes its arguments by value so that the coroutine frame keeps them alive. Serving is spawned
  // rather than awaited, because a relay can stay open for long and would hold up the next accept.
  static Task<void> acceptLoop(std::shared_ptr<platform::TcpListener> l, std::shared_ptr<int> ended) {
    while (true) {
      auto c = co_await l->accept();
      if (!c) co_return;
      platform::spawn(co_await boost::asio::this_coro::executor, serve(*c, ended), "raw upstream conn");
    }
  }
  static Task<void> serve(platform::StreamPtr c, std::shared_ptr<int> ended) {
    std::string head;
    // A read may bring just a piece of the head, so the pieces are gathered up to the blank line.
    // readText reports a failure as text starting with "error: "; the loop then stops with what it
    // has, and the connection still reaches the count at the end.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto more = co_await testing::readText(c, 4096);
      if (more.starts_with("error: ")) break;
      head += more;
    }
    // An exact, case-sensitive match on the header as the tests send it. Any other request gets
    // the HTTP/1.0 treatment.
    const bool upgrade = head.find("Upgrade: websocket") != std::string::npos;
    // The 1.0 reply carries no Content-Length, so its body lasts until the connection closes. That
    // is what keeps the second kind of relay open until the rule is changed.
    auto reply = co_await testing::writeText(
        c, upgrade ? "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                   : "HTTP/1.0 200 OK\r\n\r\n");
    // The ticking branch does not read, so it learns of a closed peer from a failed write, at the
    // earliest with the next tick. The echoing branch learns of it from its read.
    while (reply == "ok") {
      if (!upgrade) {
        co_await testing::sleepFor(std::chrono::milliseconds(20));
        reply = co_await testing::writeText(c, "tick\n");
        continue;
      }
      auto got = co_await testing::readText(c, 4096);
      if (got.starts_with("error: ")) break;
      reply = co_await testing::writeText(c, got);
    }
    (void)c->close();
    // Raised after the loop has ended and the connection is closed, so a test that sees the number
    // grow knows that the relay let go of its upstream side as well.
    ++*ended;
  }
  std::shared_ptr<platform::TcpListener> listener_;
  std::shared_ptr<int> ended_ = std::make_shared<int>(0);
};

// Adds to the site fixture a way to run a test body against registered rules and a way to reach
// the RuleServer behind a flow, whose counters and port source are not visible through replies.
class HttpResolverTest : public SiteTest {
 protected:
  // Runs body(pair, table) on the loop with the rules registered in a table of
  // the test's own, the client side of a TLS-channel pool routing by it.
  template <class F>
  void withSites(std::vector<HttpRule> rules, F body) {
    // The lambda captures nothing and receives everything as parameters, so the rules and the body
    // live in the coroutine frame for the whole run. The body may itself capture the test's locals
    // by reference, since loop.run does not return before it is done.
    loop.run([](platform::Executor ex, std::vector<HttpRule> rules, F body) -> Task<void> {
      auto table = std::make_shared<FlowTable>();
      auto tunnel = std::make_shared<Tunnel>(ex, table);
      std::vector<PortRule> none;
      auto registered = co_await tunnel->Init(none, rules);
      EXPECT_TRUE(registered.has_value());
      // Named: g++ 12 destroys a braced temporary inside co_await twice.
      testing::PoolPairOptions options{.clientResolver = tunnel};
      auto pair = co_await PoolPair::overTls(ex, options);
      CO_ASSERT_TRUE(pair.has_value());
      co_await body(**pair, *table);
      // The pair goes first, so that no stream is still being routed by the table while its flows
      // are released. The table and the pair given to the body are valid only until it returns.
      co_await (*pair)->release();
      table->releaseFlows();
    }(loop.executor(), std::move(rules), std::move(body)));
  }

  // Gives null both when no rule holds the flow and when the resolver found is of another type, so
  // callers assert on the result before using it.
  static std::shared_ptr<RuleServer> siteOf(const FlowTable& table, const tunnel::Flow& flow) {
    auto found = table.resolverForFlow(flow.ID());
    return found ? std::dynamic_pointer_cast<RuleServer>(found->first) : nullptr;
  }
};

TEST_F(HttpResolverTest, VisitorsReachTheUpstreamUnderTheirAddress) {
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed";
  testing::Nginx nginx;
  auto rule = siteRule("site.test", [&](auto& r) { r.Destination = "127.0.0.1", r.Port = nginx.httpPort(); });
  const auto flow = tcpFlow("site.test", 80);
  struct Case {
    std::string carried;  // the stream's address
    std::string ip;       // what the upstream and the site's access line see
    std::string shown;    // the chain's remote address, with the port cut off
    std::string routed;   // the flow table's access line
  };
  const Case cases[] = {
      {"", "250.0.0.1", "250.0.0.1", "0.0.0.0"},
      {"[::]:5", "250.0.0.1", "250.0.0.1", "::"},
      {"203.0.113.7:4321", "203.0.113.7", "203.0.113.7", "203.0.113.7"},
      {"[::ffff:198.51.100.2]:80", "198.51.100.2", "198.51.100.2", "198.51.100.2"},
      {"[2001:db8::7]:4321", "2001:db8::7", "[2001:db8::7]", "2001:db8::7"},
  };
  withSites({rule}, [&](PoolPair& pair, FlowTable&) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.carried);
      auto reply = co_await fetch(pair, flow, "/hdr", c.carried);
      EXPECT_EQ(reply.status, 200) << reply.raw;
      EXPECT_NE(reply.body.find("xff=" + c.ip + "\n"), std::string::npos) << reply.body;
    }
  });
  const std::string access = accessLog(), log = traceLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried);
    EXPECT_NE(access.find("[" + c.routed + "] tcp:site.test:80\n"), std::string::npos) << access;
    EXPECT_NE(access.find("[" + c.ip + "] [http]: tcp:site.test:80\n"), std::string::npos) << access;
    // The made-up visitor port lies within 1024 to 65535.
    std::smatch m;
    // Dots and brackets in the address are escaped before it becomes a pattern: "[2001:db8::7]"
    // turns into "\[2001:db8::7\]", which would otherwise be read as a character class. The group
    // captures the port for the range check.
    std::regex chainLine(std::regex_replace(c.shown, std::regex(R"([.\[\]])"), R"(\$&)") +
                         R"(:(\d+): \[chain\] started)");
    ASSERT_TRUE(std::regex_search(log, m, chainLine)) << log.substr(0, 4000);
    int port = std::stoi(m[1]);
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);
  }
}

// X-Forwarded-For is pinned per connection by the Session: what the first
// request of a connection carried is what every later one on it sends on.
TEST_F(HttpResolverTest, EachConnectionHasItsOwnSessionEvenUnderTheSameVisitorText) {
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed";
  testing::Nginx nginx;
  auto rule = siteRule("site.test", [&](auto& r) { r.Destination = "127.0.0.1", r.Port = nginx.httpPort(); });
  const auto flow = tcpFlow("site.test", 80);
  withSites({rule}, [&](PoolPair& pair, FlowTable& table) -> Task<void> {
    auto site = siteOf(table, flow);
    CO_ASSERT_TRUE(site != nullptr);
    // The first two draws name the same port: two connections from one
    // address would share "250.0.0.1:1031" if nothing told them apart.
    int draws = 0;
    // Yields 7, 7, 9 and then 104, 105 and so on. A draw is added to 1024, so the log lines
    // checked at the end, 1031 and 1033, stand for the draws 7 and 9. The counter is a local of
    // this coroutine, so the source must not be drawn from after the body returns.
    site->setPortSource([&draws] {
      ++draws;
      return draws <= 2 ? 7 : draws == 3 ? 9 : 100 + draws;
    });
    auto request = [](std::string xff, bool close) {
      return "GET /hdr HTTP/1.1\r\nHost: site.test\r\nX-Forwarded-For: " + xff + "\r\n" +
             (close ? "Connection: close\r\n" : "") + "\r\n";
    };
    // Both connections stay open together and the requests alternate a, b, a. If the two shared a
    // Session, b's reply would show the address that a sent.
    auto a = co_await testing::visit(pair, flow);
    auto b = co_await testing::visit(pair, flow);
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    (void)co_await (*a)->write(request("10.0.0.1", false));
    auto first = co_await testing::readOneReply(*a);
    (void)co_await (*b)->write(request("10.0.0.2", false));
    auto other = co_await testing::readOneReply(*b);
    (void)co_await (*a)->write(request("10.0.0.3", false));
    auto again = co_await testing::readOneReply(*a);
    EXPECT_EQ(first.body, "host=site.test xff=10.0.0.1, 250.0.0.1\n");
    EXPECT_EQ(other.body, "host=site.test xff=10.0.0.2, 250.0.0.1\n");
    EXPECT_EQ(again.body, "host=site.test xff=10.0.0.1, 250.0.0.1\n");
    EXPECT_EQ(site->sessions(), 2u);
    EXPECT_EQ(site->connections(), 2u);

    // Once a connection closes its Session goes; the next one starts afresh.
    (void)(*a)->close();
    (void)co_await (*b)->write(request("10.0.0.4", true));
    (void)co_await testing::readToEnd(*b);
    // The expected value holds the visitor's address alone, so nothing from the 10.0.0.x requests
    // has survived into the new connection.
    auto fresh = co_await fetch(pair, flow, "/hdr");
    EXPECT_EQ(fresh.body, "host=site.test xff=250.0.0.1\n");
    // The site notices a closed connection some time after the visitor closes it, so the test
    // polls for up to a second (100 times 10 ms) before it demands zero.
    for (int i = 0; i < 100 && site->connections() > 0; ++i) co_await testing::sleepFor(std::chrono::milliseconds(10));
    EXPECT_EQ(site->sessions(), 0u);
    EXPECT_EQ(site->connections(), 0u);
  });
  const std::string log = traceLog();
  EXPECT_NE(log.find("250.0.0.1:1031: [chain] started"), std::string::npos);
  EXPECT_NE(log.find("250.0.0.1:1033: [chain] started"), std::string::npos);
}

TEST_F(HttpResolverTest, TheRuleDecidesTheChain) {
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed";
  testing::Nginx nginx;
  testing::TempDir www;
  // page.txt is found in the web root by the overlay case, while /hdr is absent there and must
  // fall through to the proxy. index.html is what the file server returns, with 200, for the path
  // /missing.
  testing::writeFile(www.file("page.txt"), "from the web root\n");
  testing::writeFile(www.file("index.html"), "the default document\n");
  const int up = nginx.httpPort();
  struct Case {
    const char* name;
    HttpRule rule;
    std::string path;
    int status;
    std::string body;      // a part of the reply's body
    std::string location;  // the reply's Location
  };
  // All rules are registered together, so each row needs a domain of its own. An empty body text
  // matches any reply, while the Location is compared whole, so an empty one demands that the
  // reply has none.
  const Case cases[] = {
      {"a bare rule gets the working-tunnel page", siteRule("bare.test"), "/", 200, std::string(kHelloWorld), ""},
      {"web root and destination: the root laid over the proxy",
       siteRule("both.test", [&](auto& r) { r.WebRoot = www.str(), r.Destination = "127.0.0.1", r.Port = up; }),
       "/page.txt", 200, "from the web root", ""},
      {"web root and destination: other paths go upstream",
       siteRule("both2.test", [&](auto& r) { r.WebRoot = www.str(), r.Destination = "127.0.0.1", r.Port = up; }),
       "/hdr", 200, "host=both2.test", ""},
      {"web root alone: the file server with the default document",
       siteRule("files.test", [&](auto& r) { r.WebRoot = www.str(), r.DefaultDoc = "index.html"; }), "/missing", 200,
       "the default document", ""},
      {"an upstream URL",
       siteRule("url.test", [&](auto& r) { r.UpstreamURL = "http://127.0.0.1:" + std::to_string(up); }), "/hdr", 200,
       "host=url.test", ""},
      {"a proxy that cannot be built leaves no terminal step",
       siteRule("broken.test", [&](auto& r) { r.UpstreamURL = "ftp://127.0.0.1/"; }), "/", 503, "", ""},
      {"two factors without a password: no two-factor step",
       siteRule("otp.test", [](auto& r) { r.Requires2FA = true; }), "/", 200, std::string(kHelloWorld), ""},
      {"a redirect URL without scheme adds no redirect",
       siteRule("bare-redirect.test", [](auto& r) { r.RedirectURL = "elsewhere.test"; }), "/", 200,
       std::string(kHelloWorld), ""},
      {"a redirect URL", siteRule("redirect.test", [](auto& r) { r.RedirectURL = "https://elsewhere.test"; }), "/a?b=1",
       302, "", "https://elsewhere.test/a?b=1"},
      {"an OpenID provider that cannot be reached ends the chain",
       siteRule("oidc.test",
                [&](auto& r) {
                  // Discovery against port 1 on the loopback address is expected to fail. The
                  // destination is set as well, so that a chain which carried on past the failed
                  // step would show itself by answering /hdr with 200 instead of 503.
                  r.OIDC = wirlet::OpenIDConnect{.ClientID = "c", .ProviderURL = "https://127.0.0.1:1/"};
                  r.Destination = "127.0.0.1", r.Port = up;
                }),
       "/hdr", 503, "", ""},
      {"a path not in canonical form is redirected first", siteRule("bare2.test"), "/a/../b", 301, "", "/b"},
      {"https redirect", siteRule("secure.test", [](auto& r) { r.Redirect = true; }), "/x", 301, "",
       "https://secure.test/x"},
  };
  std::vector<HttpRule> rules;
  for (const auto& c : cases) rules.push_back(c.rule);
  withSites(rules, [&](PoolPair& pair, FlowTable&) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto reply = co_await fetch(pair, tcpFlow(c.rule->Domain, 80), c.path);
      EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 400);
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body.substr(0, 400);
      EXPECT_EQ(reply.location(), c.location);
    }
  });
  EXPECT_NE(traceLog().find("[ERROR] error initialize openid auth middleware: "), std::string::npos);
}

// A WebSocket upgrade or an HTTP/1.0 request takes the visitor's connection
// over and relays it raw to the upstream; the site's server no longer holds
// that connection, yet replacing or removing the rule must still end it.
TEST_F(HttpResolverTest, ConnectionsTakenOverEndWhenTheRuleIsReplacedOrRemoved) {
  // The TLS rule names these files, so they must exist before the rule is registered.
  writeKeyPair("tls.test");
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  struct Case {
    const char* name;
    std::string domain;
    bool tls;
    std::string request;
    std::string answer;  // how the upstream's reply begins
    // A plain function pointer, so the lambdas in the table cannot capture. RemoveHttp returns its
    // Status directly and is wrapped in a coroutine to fit; the other two pass on the Task they
    // get.
    Task<Status> (*change)(Tunnel&, HttpRule);
  };
  const Case cases[] = {
      {"an upgrade, the rule registered again", "ws.test", false, "GET /ws HTTP/1.1\r\nHost: ws.test\r\n" + upgrade,
       "HTTP/1.1 101 ", [](Tunnel& t, HttpRule r) { return t.AcceptHttp(std::move(r)); }},
      {"HTTP/1.0, the rule removed", "old.test", false, "GET / HTTP/1.0\r\nHost: old.test\r\n\r\n",
       "HTTP/1.0 200 ",
       [](Tunnel& t, HttpRule r) -> Task<Status> { co_return t.RemoveHttp(r); }},
      {"an upgrade over TLS, the rule changed", "tls.test", true, "GET /ws HTTP/1.1\r\nHost: tls.test\r\n" + upgrade,
       "HTTP/1.1 101 ", [](Tunnel& t, HttpRule r) { return t.UpdateHttp(std::move(r)); }},
  };
  // The cases are passed as pointers into the test's own array, which stays valid because loop.run
  // blocks until the coroutine is done.
  loop.run([](platform::Executor ex, const Case* begin, const Case* end, std::string caFile) -> Task<void> {
    RawUpstream upstream(ex);
    auto table = std::make_shared<FlowTable>();
    auto tunnel = std::make_shared<Tunnel>(ex, table);
    std::vector<HttpRule> rules;
    // Rules are added in the order of the cases, so `c - begin` is the index of a case's rule
    // further down.
    for (auto c = begin; c != end; ++c) {
      rules.push_back(siteRule(c->domain, [&](auto& r) {
        r.Destination = "127.0.0.1", r.Port = upstream.port();
        if (c->tls) r.CA = "certs/tls.test/ca.pem", r.PrivateKey = "certs/tls.test/key.pem";
      }));
    }
    std::vector<PortRule> none;
    CO_ASSERT_TRUE((co_await tunnel->Init(none, rules)).has_value());
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    testing::PoolPairOptions options{.clientResolver = tunnel};
    auto pair = co_await PoolPair::overTls(ex, options);
    CO_ASSERT_TRUE(pair.has_value());
    for (auto c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      const auto flow = tcpFlow(c->domain, c->tls ? 443 : 80);
      auto site = siteOf(*table, flow);
      CO_ASSERT_TRUE(site != nullptr);
      std::optional<platform::TlsClientConfig> tls;
      // Left empty for the plain cases. For TLS the visitor names the site's domain, since the
      // flow ID alone does not put a server name into the handshake, and checks the certificate
      // against the test authority.
      if (c->tls) tls = platform::TlsClientConfig{.serverName = c->domain, .caFile = caFile};
      auto visitor = co_await testing::visit(**pair, flow, "", tls);
      CO_ASSERT_TRUE(visitor.has_value());
      CO_ASSERT_TRUE(co_await testing::writeText(*visitor, c->request) == "ok");
      std::string answer;
      while (answer.find("\r\n\r\n") == std::string::npos) {
        auto more = co_await testing::readText(*visitor, 4096);
        if (more.starts_with("error: ")) {
          ADD_FAILURE() << more << " after " << answer;
          co_return;
        }
        answer += more;
      }
      EXPECT_TRUE(answer.starts_with(c->answer)) << answer;
      // The relay is live: an echo after an upgrade, the running body else.
      if (c->answer.starts_with("HTTP/1.1 101")) {
        CO_ASSERT_TRUE(co_await testing::writeText(*visitor, "ping") == "ok");
        EXPECT_EQ(co_await testing::readText(*visitor), "ping");
      } else {
        EXPECT_NE((co_await testing::readText(*visitor)).find("tick\n"), std::string::npos);
      }
      // The site must still count the connection after handing it to the relay. Without this
      // check, the zero expected after the change could also mean that it had been forgotten at
      // the takeover.
      EXPECT_EQ(site->connections(), 1u);

      CO_ASSERT_TRUE((co_await c->change(*tunnel, rules[c - begin])).has_value());
      // The old site's relay ends: the visitor's stream ends within 5 s
      // (whatever bytes of the running body were still on their way).
      (*visitor)->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      std::array<std::byte, 4096> rest;
      platform::Result<std::size_t> n;
      while ((n = co_await (*visitor)->read(rest))) {
      }
      // A timeout means that the deadline passed with the stream still open. An orderly end and a
      // reset are both accepted, as either shows that the connection is gone.
      EXPECT_FALSE(n.error().timeout()) << "the taken-over connection is still open";
      EXPECT_EQ(site->connections(), 0u);
      // ... and the relay closed the upstream connection too.
      for (int i = 0; i < 100 && upstream.ended() < c - begin + 1; ++i) {
        co_await testing::sleepFor(std::chrono::milliseconds(10));
      }
      // The upstream is shared by the cases and its count is not reset: the first case expects 1,
      // the third 3. An exact match also catches a connection that ended more often than the cases
      // account for.
      EXPECT_EQ(upstream.ended(), c - begin + 1);
    }
    co_await (*pair)->release();
    table->releaseFlows();
  }(loop.executor(), std::begin(cases), std::end(cases), ca.caFile()));
}

TEST_F(HttpResolverTest, AFailingHandlerIsAnswered500AndTheConnectionServesOn) {
  // The password gate fails on a request for a Host it has no web sessions for.
  auto rule = siteRule("gate.test", [](auto& r) { r.Password = "x"; });
  // The stream is routed by its flow, gate.test, so a request with the Host other.test still
  // arrives at this site. That mismatch is what makes the gate fail.
  withSites({rule}, [&](PoolPair& pair, FlowTable&) -> Task<void> {
    auto s = co_await testing::visit(pair, tcpFlow("gate.test", 80));
    CO_ASSERT_TRUE(s.has_value());
    (void)co_await (*s)->write("GET / HTTP/1.1\r\nHost: other.test\r\n\r\n");
    auto failed = co_await testing::readOneReply(*s);
    EXPECT_EQ(failed.status, 500);
    (void)co_await (*s)->write("GET /x/./y HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n");
    auto next = testing::parseReply(co_await testing::readToEnd(*s));
    // "/x/./y" is not canonical, so it is redirected before the gate is reached. A 301 therefore
    // proves that the connection survived the 500, without needing a request that the gate
    // accepts.
    EXPECT_EQ(next.status, 301);
  });
  EXPECT_NE(traceLog().find("[ERROR] 250.0.0.1:"), std::string::npos);
}

TEST_F(HttpResolverTest, StreamsOfAnotherFlowOrAClosedSiteAreRefusedAtOnce) {
  auto rule = siteRule("site.test");
  loop.run([](platform::Executor ex, HttpRule rule) -> Task<void> {
    // Built directly, with no Tunnel or table, so that Resolve can be called by hand and its
    // returned error examined.
    auto site = newHttpResolver(ex, rule);
    // Queues the streams that reach the client side instead of serving them; the test pops each
    // one and gives it to the site itself.
    auto refused = std::make_shared<testing::QueueResolver>();
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    testing::PoolPairOptions options{.clientResolver = refused};
    auto pair = co_await PoolPair::overPipes(ex, options);
    CO_ASSERT_TRUE(pair.has_value());
    struct Case {
      const char* name;
      tunnel::Flow flow;
      bool closeFirst;
      std::string error;
    };
    // The order matters: both cases use the same site, and once the second has closed it, it stays
    // closed. The first differs from the rule's flow in the port alone, 443 instead of 80, which
    // is enough for another flow ID.
    const Case cases[] = {
        {"another flow", tcpFlow("site.test", 443), false, "invalid traffic flow passed to this resolver"},
        {"a closed site", tcpFlow("site.test", 80), true,
         "error in resolver.Listener.Accept().  listener was probably closed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto visitor = testing::openStream(ex, (*pair)->edge, c.flow.ID());
      CO_ASSERT_TRUE(visitor.has_value());
      CO_ASSERT_TRUE(co_await testing::writeText(*visitor, "GET / HTTP/1.1\r\n\r\n") == "ok");
      auto stream = co_await refused->streams.pop();
      CO_ASSERT_TRUE(stream.has_value());
      if (c.closeFirst) {
        EXPECT_TRUE(site->Close().has_value());
        // Closing a site again must succeed too, so owners need not track whether it has been
        // closed.
        EXPECT_TRUE(site->Close().has_value());
      }
      auto st = co_await site->Resolve(c.flow.ID(), *stream);
      CO_ASSERT_TRUE(!st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // Resolve has to close a stream it refuses, not just return an error. Otherwise the visitor
      // would wait for a reply; here its next read ends with EOF.
      EXPECT_TRUE((*stream)->IsClosed());
      EXPECT_EQ(co_await testing::readText(*visitor), "error: EOF");
    }
    co_await (*pair)->release();
  }(loop.executor(), rule));
}

}  // namespace
}  // namespace qrytide::resolver
