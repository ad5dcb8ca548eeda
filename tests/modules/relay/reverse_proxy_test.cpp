#include "modules/relay/reverse_proxy.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>

#include <functional>

#include "modules/relay/handlers.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/nginx.h"
#include "support/relay_server.h"

namespace qrytide::relay {
namespace {

using platform::StreamPtr;
using testing::RelayTestServer;
using testing::runLoop;
using testing::sleepFor;
using namespace std::chrono_literals;

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
int count(const std::string& s, std::string_view part) {
  int n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

#define REQUIRE_NGINX()                                                  \
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed"

// Runs `body` with a relay test server over the handlers `make` gives (made
// on the loop, so that their upstream connections end with it).
template <class F>
void withChain(std::function<std::vector<HandlerPtr>()> make, F body) {
  runLoop([](std::function<std::vector<HandlerPtr>()> make, F body) -> Task<void> {
    auto chain = std::make_shared<Chain>();
    for (auto& h : make()) chain->Add(h);
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain);
    CO_ASSERT_TRUE(server.has_value());
    co_await body(**server);
    (*server)->stop();
  }(std::move(make), std::move(body)));
}

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: site.test\r\n{}Connection: close\r\n\r\n", path, extra);
}

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// An upstream written by the test: each accepted connection is handed to
// `serve`, one task per connection.
struct ScriptedUpstream {
  std::shared_ptr<platform::TcpListener> listener;
  std::shared_ptr<int> connections = std::make_shared<int>(0);
  std::string address() const { return listener->address(); }
  int port() const { return listener->port(); }

  static Task<ScriptedUpstream> start(std::function<Task<void>(StreamPtr)> serve) {
    auto ex = co_await boost::asio::this_coro::executor;
    ScriptedUpstream u;
    u.listener = std::move(platform::listenTcp(ex, "127.0.0.1:0").value());
    platform::spawn(ex, acceptLoop(u.listener, u.connections, std::move(serve)), "scripted upstream");
    co_return u;
  }
  static Task<void> acceptLoop(std::shared_ptr<platform::TcpListener> l, std::shared_ptr<int> n,
                               std::function<Task<void>(StreamPtr)> serve) {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      ++*n;
      platform::spawn(co_await boost::asio::this_coro::executor, serve(*c), "scripted upstream connection");
    }
  }
};

// Reads a request head (up to the blank line) from a scripted upstream's connection.
Task<std::string> readHead(StreamPtr c) {
  std::string head;
  std::byte b[1];
  while (!head.ends_with("\r\n\r\n")) {
    if (!co_await platform::readFull(*c, b)) co_return head;
    head += static_cast<char>(b[0]);
  }
  co_return head;
}

TEST(ReverseProxy, InitURL) {
  struct Case {
    std::string url;
    std::string error;  // "" for success
    std::string destination;
    int port;
    bool tls;
  } cases[] = {
      {"https://app.test", "", "app.test", 443, true},
      {"HTTPS://app.test/x", "", "app.test", 443, true},
      {"http://app.test:8080", "", "app.test", 8080, false},
      {"http://app.test", "", "app.test", 80, false},
      {"http://[::1]:9000/", "", "::1", 9000, false},
      {"ftp://app.test", "unknown scheme, only http and https supported", "", 0, false},
      // Another scheme is refused with a port too: it would be spoken as http.
      {"ftp://app.test:21", "unknown scheme, only http and https supported", "", 0, false},
      {"http://app.test:99999", "invalid port 99999 in app.test:99999", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ReverseProxy p;
    auto st = p.initURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(NewReverseProxyURL("", c.url, false), nullptr);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(p.destination, c.destination);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.tls, c.tls);
    EXPECT_NE(p.upstream, nullptr);
  }
  auto byHost = NewReverseProxy("", "::1", 8080, true);
  ASSERT_NE(byHost, nullptr);
  EXPECT_TRUE(byHost->insecureUpstream);
  EXPECT_FALSE(byHost->tls);
}

// What the upstream receives: the request line and headers nginx echoes.
TEST(ReverseProxy, RequestRewrite) {
  REQUIRE_NGINX();
  testing::Nginx nginx;
  const std::string base = fmt::format("http://127.0.0.1:{}", nginx.httpPort());
  struct Case {
    std::string name;
    std::string upstream;
    std::string request;
    bool rewriteHost;
    std::vector<std::string> want, unwanted;
  } cases[] = {
      {"path prefix", base + "/app", get("/x?q=1"), false, {"GET /app/x?q=1 HTTP/1.1\r\n", "Host: site.test\r\n"}, {}},
      {"one slash", base + "/app/", get("/echo"), false, {"GET /app/echo HTTP/1.1\r\n"}, {}},
      {"query join", base + "/app?t=1", get("/x?q=2"), false, {"GET /app/x?t=1&q=2 HTTP/1.1\r\n"}, {}},
      {"target query alone", base + "/app?t=1", get("/x"), false, {"GET /app/x?t=1 HTTP/1.1\r\n"}, {}},
      {"host rewritten", base, get("/echo"), true, {"Host: inner.test\r\n", "X-Forwarded-Host: site.test\r\n"},
       {"\nHost: site.test"}},
      {"forwarded for appended", base, get("/echo", "X-Forwarded-For: 203.0.113.9\r\n"), false,
       {"X-Forwarded-For: 203.0.113.9, 127.0.0.1\r\n", "X-Forwarded-Proto: http\r\n"}, {}},
      {"forwarded for set", base, get("/echo"), false, {"X-Forwarded-For: 127.0.0.1\r\n"}, {}},
      {"hop-by-hop dropped", base,
       get("/echo", "X-Drop: 1\r\nX-Also: 2\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\n"
                    "Proxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-T\r\nUpgrade: h2c\r\n"
                    "X-Keep: 3\r\nConnection: X-Drop, X-Also\r\n"),
       false, {"X-Keep: 3\r\n"},
       {"X-Drop", "X-Also", "Keep-Alive", "Proxy-", "TE:", "Te:", "Trailer", "Upgrade", "h2c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(NewReverseProxyURL("", c.upstream, false), nullptr);
    auto make = [&] {
      std::vector<HandlerPtr> handlers{std::make_shared<Forwarder>()};
      if (c.rewriteHost) handlers.push_back(std::make_shared<HostRewrite>("site.test", "inner.test"));
      handlers.push_back(NewReverseProxyURL("", c.upstream, false));
      return handlers;
    };
    withChain(make, [&](RelayTestServer& server) -> Task<void> {
      auto reply = co_await server.exchange(c.request);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
      auto echoed = bodyOf(reply);
      // A chunked reply: the echo sits inside the chunk.
      for (const auto& w : c.want) EXPECT_TRUE(has(echoed, w)) << w << " in\n" << echoed;
      for (const auto& u : c.unwanted) EXPECT_FALSE(has(echoed, u)) << u << " in\n" << echoed;
    });
  }
}

TEST(ReverseProxy, FailedUpstreamGets502) {
  runLoop([]() -> Task<void> {
    auto garbage = co_await ScriptedUpstream::start([](StreamPtr c) -> Task<void> {
      (void)co_await readHead(c);
      (void)co_await c->write(std::string_view("SSH-2.0-not-http\r\n\r\n"));
      (void)c->close();
    });
    auto refused = co_await ScriptedUpstream::start([](StreamPtr c) -> Task<void> {
      (void)c->close();
      co_return;
    });
    int freePort = testing::freePort();
    for (auto [name, port] : {std::pair{"nothing listening", freePort}, std::pair{"garbage", garbage.port()},
                              std::pair{"closed at once", refused.port()}}) {
      SCOPED_TRACE(name);
      auto chain = std::make_shared<Chain>();
      chain->Add(NewReverseProxy("", "127.0.0.1", port, false));
      auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain).value();
      auto reply = testing::withoutDate(co_await server->exchange(get("/")));
      EXPECT_EQ(reply, "HTTP/1.1 502 Bad Gateway\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      server->stop();
    }
    (void)garbage.listener->close();
    (void)refused.listener->close();
  }());
}

}  // namespace
}  // namespace qrytide::relay
