/*
 * Tests the relay's reverse proxy over real loopback sockets, with a relay test server in front
 * and either nginx or a ScriptedUpstream behind. nginx serves for echoed requests, files, TLS and
 * WebSocket; a scripted upstream sends exact bytes and can pause, close or stop reading at a
 * chosen point. Requests are raw text and replies are examined as received, so framing and header
 * changes show. Tests that must look at a reply before it is complete use Client, whose buffer
 * need, until and readWsFrame fill and search. The scripted upstream's connection count tells
 * whether the proxy reused a connection or opened another.
 */
#include "modules/relay/reverse_proxy.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fmt/format.h>

#include "modules/relay/handlers.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/nginx.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/ws_frames.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {
namespace {

using platform::StreamPtr;
using testing::RelayTestServer;
using testing::runLoop;
using testing::sleepFor;
using namespace std::chrono_literals;

// The relay test server with one reverse proxy to the upstream on loopback.
std::shared_ptr<RelayTestServer> proxyServer(platform::Executor ex, int port, std::string root = "") {
  // The proxy is the only handler, so no Forwarder takes part in these tests. The last argument is
  // the insecure flag, which has no bearing on a plain HTTP upstream.
  auto chain = std::make_shared<Chain>();
  chain->Add(NewReverseProxy(std::move(root), "127.0.0.1", port, false));
  return RelayTestServer::start(ex, chain).value();
}

using testing::contains;
using testing::occurrences;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body; in
// a helper it would leave only the helper. A coroutine cannot use it, as it holds a plain return.
#define REQUIRE_NGINX()                                                  \
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed"

// Runs `body` with a relay test server over the handlers `make` gives (made
// on the loop, so that their upstream connections end with it).
template <class F>
void withChain(std::function<std::vector<HandlerPtr>()> make, F body) {
  // Both functions are parameters and not captures, so that they live in the coroutine's frame for
  // as long as it runs.
  runLoop([](std::function<std::vector<HandlerPtr>()> make, F body) -> Task<void> {
    auto chain = std::make_shared<Chain>();
    // The order `make` gives is the order in which the handlers see a request, so the proxy, which
    // answers it, has to be last.
    for (auto& h : make()) chain->Add(h);
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain);
    CO_ASSERT_TRUE(server.has_value());
    co_await body(**server);
    (*server)->stop();
  }(std::move(make), std::move(body)));
}

// Each line of `extra` must end with CRLF, since it is pasted in before the closing Connection
// line. That line asks the server to end the connection after its reply.
std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: site.test\r\n{}Connection: close\r\n\r\n", path, extra);
}

std::string bodyOf(const std::string& reply) {
  // Cuts at the first blank line and leaves any chunking in place; decodedBody is for comparing a
  // whole body. A reply without a blank line gives an empty string.
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// An upstream written by the test: each accepted connection is handed to
// `serve`, one task per connection.
struct ScriptedUpstream {
  std::shared_ptr<platform::TcpListener> listener;
  // Shared with the accept loop, so that the count stays right in every copy of this struct.
  std::shared_ptr<int> connections = std::make_shared<int>(0);
  std::string address() const { return listener->address(); }
  int port() const { return listener->port(); }

  using Serve = std::function<Task<void>(StreamPtr)>;
  // A plain function, so that the script's lambda is never a coroutine's
  // parameter; each connection's task keeps the script alive.
  static ScriptedUpstream start(platform::Executor ex, Serve serve) {
    ScriptedUpstream u;
    // Port 0 lets the system choose a free port, which port() then reports.
    u.listener = std::move(platform::listenTcp(ex, "127.0.0.1:0").value());
    platform::spawn(ex, acceptLoop(u.listener, u.connections, std::make_shared<Serve>(std::move(serve))),
                    "scripted upstream");
    return u;
  }
  static Task<void> acceptLoop(std::shared_ptr<platform::TcpListener> l, std::shared_ptr<int> n,
                               std::shared_ptr<Serve> script) {
    for (;;) {
      auto c = co_await l->accept();
      // Closing the listener makes accept fail, and that is how this loop ends; the tests close it
      // as their last step.
      if (!c) co_return;
      // Counted on accept, before the script runs, so a connection that never carries a request
      // counts too.
      ++*n;
      platform::spawn(co_await boost::asio::this_coro::executor, runScript(script, *c), "scripted upstream connection");
    }
  }
  // Holds the shared script until its coroutine has finished. The captures of the test's lambda
  // live in that object and are used each time the script resumes.
  static Task<void> runScript(std::shared_ptr<Serve> script, StreamPtr c) { co_await (*script)(std::move(c)); }
};

// Reads a request head (up to the blank line) from a scripted upstream's connection.
Task<std::string> readHead(StreamPtr c) {
  std::string head;
  // Read one byte at a time so that nothing behind the blank line is consumed; a body stays in the
  // connection for the script to read or to leave.
  std::byte b[1];
  while (!head.ends_with("\r\n\r\n")) {
    // When the connection ends early, the caller gets what came so far. An empty head thus means
    // that no request was sent at all.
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
  // Without a port the scheme decides: 443 for https and 80 for http, with the scheme in any
  // letter case. An IPv6 address loses its brackets, so "[::1]:9000" gives "::1" and 9000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ReverseProxy p;
    auto st = p.initURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The factory takes the same address and reports the failure as a null pointer instead of an
      // error.
      EXPECT_EQ(NewReverseProxyURL("", c.url, false), nullptr);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(p.destination, c.destination);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.tls, c.tls);
    EXPECT_NE(p.upstream, nullptr);
  }
  // Given as host and port, an IPv6 address has no brackets. The insecure flag only waives
  // verification; it does not turn TLS on.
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
  // With the "=" this serves both to build the request's cookies and as the text that must not
  // turn up in the echo.
  const std::string gate = vemo::webapp::CookieName() + "=";
  // The first line mixes the gate's cookie with others and must keep those; the second holds
  // nothing else and must disappear altogether.
  const std::string gateCookies = "Cookie: theme=dark; " + gate + "abc; x=1\r\nCookie: " + gate + "def\r\n";
  struct Case {
    std::string name;
    std::string upstream;
    std::string request;
    bool rewriteHost;
    // Pieces of text looked for in the request as nginx received it, so they show what the proxy
    // sent and not what the visitor did.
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
      // The gates' session cookie never reaches the upstream, over either path.
      {"gate cookie kept back", base, get("/echo", gateCookies), false, {"Cookie: theme=dark; x=1\r\n"}, {gate}},
      {"gate cookie kept back (HTTP/1.0)", base,
       "GET /echo HTTP/1.0\r\nHost: site.test\r\n" + gateCookies + "\r\n", false,
       {"Cookie: theme=dark; x=1\r\n"}, {gate}},
  };
  // The target's path and query come before the request's: "/app?t=1" and "/x?q=2" make
  // "/app/x?t=1&q=2", and "/app/" with "/echo" has one slash between them. In the hop-by-hop case
  // get() adds a second Connection line, so the names in the first must be honoured although it is
  // not the only one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked here, outside the chain, so that an address which does not parse fails as such and
    // not as a null handler.
    ASSERT_NE(NewReverseProxyURL("", c.upstream, false), nullptr);
    auto make = [&] {
      std::vector<HandlerPtr> handlers{std::make_shared<Forwarder>()};
      // The host has to be rewritten before the proxy sees the request, since the proxy sends on
      // the Host it finds.
      if (c.rewriteHost) handlers.push_back(std::make_shared<HostRewrite>("site.test", "inner.test"));
      handlers.push_back(NewReverseProxyURL("", c.upstream, false));
      return handlers;
    };
    withChain(make, [&](RelayTestServer& server) -> Task<void> {
      auto reply = co_await server.exchange(c.request);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
      auto echoed = bodyOf(reply);
      // A chunked reply: the echo sits inside the chunk.
      for (const auto& w : c.want) EXPECT_TRUE(contains(echoed, w)) << w << " in\n" << echoed;
      // The unwanted Host line is given with a leading newline, because "Host: site.test" alone
      // would also match inside the wanted "X-Forwarded-Host: site.test".
      for (const auto& u : c.unwanted) EXPECT_FALSE(contains(echoed, u)) << u << " in\n" << echoed;
    });
  }
}

TEST(ReverseProxy, FailedUpstreamGets502) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Takes the request properly and then answers with something that is no HTTP reply, so the
    // proxy fails while reading the status line and not while connecting.
    auto garbage = ScriptedUpstream::start(ex, [](StreamPtr c) -> Task<void> {
      (void)co_await readHead(c);
      (void)co_await c->write(std::string_view("SSH-2.0-not-http\r\n\r\n"));
      (void)c->close();
    });
    auto refused = ScriptedUpstream::start(ex, [](StreamPtr c) -> Task<void> {
      (void)c->close();
      // Nothing is awaited here, so this statement is what makes the lambda a coroutine.
      co_return;
    });
    int freePort = testing::freePort();
    for (auto [name, port] : {std::pair{"nothing listening", freePort}, std::pair{"garbage", garbage.port()},
                              std::pair{"closed at once", refused.port()}}) {
      SCOPED_TRACE(name);
      auto server = proxyServer(ex, port);
      auto reply = testing::withoutDate(co_await server->exchange(get("/")));
      // withoutDate puts "D" for the changing date, so the whole reply can be compared. All three
      // failures must look the same to the visitor.
      EXPECT_EQ(reply, "HTTP/1.1 502 Bad Gateway\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      server->stop();
    }
    (void)garbage.listener->close();
    (void)refused.listener->close();
  }());
}


// Lets large bodies be compared by digest, so that a mismatch prints two short strings and not
// megabytes of data.
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  // The length is cast to int for OpenSSL, so `n` must fit in one.
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The body of a whole reply, chunked or not ("<bad chunking>" when it does not parse).
std::string decodedBody(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return "<no head>";
  auto head = reply.substr(0, at);
  std::string body = reply.substr(at + 4);
  // A body that is not chunked is returned as it is; its length is not checked against
  // Content-Length.
  if (!contains(head, "Transfer-Encoding: chunked")) return body;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return "<bad chunking>";
    // The size is hexadecimal. For "c\r\ndata: first\n\r\n" the line ends at 1 and n is 12, so the
    // data starts at 3 and the next size line at 1 + 2 + 12 + 2 = 17.
    std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    // The chunk of size zero ends the body; whatever follows it is ignored.
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
}

// A connection to the relay test server that reads at its own pace.
struct Client {
  StreamPtr c;
  // Bytes received and not yet taken. A read may bring more than was asked for, so the surplus has
  // to stay here for the next call.
  std::string buf;
  // Removes and returns the first `n` bytes, or all there are if the buffer holds fewer.
  std::string take(std::size_t n) {
    auto out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
};

// Reads until `n` bytes are buffered; false when the connection ends first.
Task<bool> need(Client& c, std::size_t n) {
  std::array<std::byte, 16384> b;
  while (c.buf.size() < n) {
    // Set anew before each read, so the 5 seconds limit a silence and not the whole wait. A
    // timeout gives false, just as the end of the connection does.
    c.c->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto got = co_await c.c->read(b);
    if (!got) co_return false;
    c.buf.append(reinterpret_cast<const char*>(b.data()), *got);
  }
  co_return true;
}

// Reads until `part` is buffered; false when the connection ends first.
Task<bool> until(Client& c, std::string part) {
  while (!contains(c.buf, part)) {
    // Asking for one byte more than is buffered waits for whatever comes next. The whole buffer is
    // then searched again, so a text split over two reads is still found.
    bool more = co_await need(c, c.buf.size() + 1);
    if (!more) co_return false;
  }
  co_return true;
}

std::string wsFrame(int opcode, std::string_view payload) {
  // The top bit marks a final frame, so each message is a single frame: opcode 1 gives 0x81.
  std::string f(1, static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    // The top bit of this byte says that the payload is masked, which the protocol demands of
    // clients. A five-byte payload gives 0x85.
    f += static_cast<char>(0x80 | n);
  } else {
    // 126 announces a length of two bytes, high byte first: 3000 is sent as 0x0b 0xb8. The
    // eight-byte form is not written, so a payload must stay below 65536 bytes.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  // The mask is a plain XOR with the four key bytes in turn, which the receiver undoes with the
  // key sent above. Any key will do, and a fixed one keeps the frames the same in each run.
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// One unmasked frame from the server: its opcode and payload (-1 on failure).
Task<std::pair<int, std::string>> readWsFrame(Client& c) {
  for (;;) {
    // Frames already buffered are served first, as one read can bring several. The mask strips the
    // final-frame bit from the first byte and leaves the opcode.
    if (auto f = testing::takeWsFrame(c.buf)) co_return std::pair{f->first & 0x0f, std::move(f->payload)};
    if (!co_await need(c, c.buf.size() + 1)) co_return std::pair{-1, std::string()};
  }
}

// Ends with the line break of its last header, so the caller still has to add the blank line.
constexpr std::string_view kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST(ReverseProxy, WebRootOverlay) {
  // One root without an index.html and one with it: "/" comes from the upstream with the first and
  // from the file with the second.
  testing::TempDir plain, withIndex;
  std::filesystem::create_directories(plain.path() / "dir");
  testing::writeFile(plain.file("a.txt"), "file a");
  testing::writeFile(plain.file("dir/b.txt"), "file b");
  testing::writeFile(withIndex.file("index.html"), "<p>index</p>");
  struct Case {
    std::string root, path, body;
  } cases[] = {
      {plain.str(), "/a.txt", "file a"},
      {plain.str(), "/dir/b.txt", "file b"},
      {plain.str(), "/missing.txt", "upstream"},
      {plain.str(), "/", "upstream"},  // no index.html there
      {withIndex.str(), "/", "<p>index</p>"},
      {withIndex.str(), "/other", "upstream"},
  };
  runLoop([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto upstream = ScriptedUpstream::start(ex, [](StreamPtr c) -> Task<void> {
      (void)co_await readHead(c);
      (void)co_await c->write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nupstream"));
      (void)c->close();
    });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.root + " " + c.path);
      // The root is fixed when the proxy is made, so each case needs its own server; the upstream
      // can be shared.
      auto server = proxyServer(ex, upstream.port(), c.root);
      auto reply = co_await server->exchange(get(c.path));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
      // Files and upstream both answer 200, so only the body tells which of them served the
      // request.
      EXPECT_EQ(bodyOf(reply), c.body);
      server->stop();
    }
    (void)upstream.listener->close();
  }());
}

TEST(ReverseProxy, StreamedReplyArrivesBeforeTheUpstreamEnds) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Holds back the upstream's second half until the visitor has seen the first. A proxy that
    // waited for the whole reply would make the wait below fail instead of passing by luck of
    // timing.
    platform::Event more;
    auto upstream = ScriptedUpstream::start(ex, [&more](StreamPtr c) -> Task<void> {
      (void)co_await readHead(c);
      (void)co_await c->write(std::string_view(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
          "c\r\ndata: first\n\r\n"));
      (void)co_await more.wait();
      (void)co_await c->write(std::string_view("b\r\ndata: last\n\r\n0\r\n\r\n"));
    });
    auto server = proxyServer(ex, upstream.port());
    auto conn = co_await platform::dialTcp(server->address(), 5s);
    CO_ASSERT_TRUE(conn.has_value());
    Client client{*conn, {}};
    (void)co_await client.c->write(get("/events"));
    bool first = co_await until(client, "data: first\n");
    EXPECT_TRUE(first) << client.buf;
    // The upstream cannot have sent this yet, so the first part did arrive by itself.
    EXPECT_FALSE(contains(client.buf, "last"));
    more.set();
    // The final empty chunk shows that the proxy passed on the end of the reply too.
    bool ended = co_await until(client, "0\r\n\r\n");
    EXPECT_TRUE(ended) << client.buf;
    // Compared after decoding, because the proxy may cut the stream into other chunks than the
    // upstream did.
    EXPECT_EQ(decodedBody(client.buf), "data: first\ndata: last\n");
    EXPECT_TRUE(contains(client.buf, "Content-Type: text/event-stream\r\n"));
    (void)client.c->close();
    server->stop();
    (void)upstream.listener->close();
  }());
}

// Whatever the upstream has sent reaches the visitor while the upstream
// pauses, whatever the reply's framing.
TEST(ReverseProxy, WhatHasArrivedIsPassedOnDuringAPause) {
  struct Case {
    std::string name;
    std::string sent;                // by the upstream before its pause
    std::vector<std::string> seen;   // by the visitor during it
  };
  // Each reply is incomplete when the upstream pauses: 1000 bytes of a declared 1000000000, a head
  // with no event behind it, and 11 bytes of 100. In the last the content type must be worked out
  // from those 11 bytes, without waiting for more.
  const Case cases[] = {
      {"long declared length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000000\r\n\r\n" +
           std::string(1000, 'x'),
       {"Content-Length: 1000000000\r\n", "\r\n\r\n" + std::string(1000, 'x')}},
      {"event stream, nothing yet",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n"}},
      {"no type: told from the first piece",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>hello",
       {"Content-Type: text/html; charset=utf-8\r\n", "\r\n\r\n<html>hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([](const Case& c) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Shared with the script, which may still be waiting on it when this coroutine ends.
      auto pause = std::make_shared<platform::Event>();
      auto upstream = ScriptedUpstream::start(ex, [&c, pause](StreamPtr conn) -> Task<void> {
        (void)co_await readHead(conn);
        (void)co_await conn->write(c.sent);
        (void)co_await pause->wait();
        (void)conn->close();
      });
      auto server = proxyServer(ex, upstream.port());
      auto conn = co_await platform::dialTcp(server->address(), 5s);
      CO_ASSERT_TRUE(conn.has_value());
      Client client{*conn, {}};
      (void)co_await client.c->write(get("/slow"));
      // until() searches everything received so far and removes nothing, so the parts may overlap
      // or come in any order.
      for (const auto& part : c.seen) {
        bool seen = co_await until(client, part);
        EXPECT_TRUE(seen) << part << "\n" << client.buf;
      }
      // Only now may the script go on to close its connection; set earlier, the end of the reply
      // could be what pushed the data through.
      pause->set();
      (void)client.c->close();
      server->stop();
      (void)upstream.listener->close();
    }(c));
  }
}

TEST(ReverseProxy, ReplyHopByHopFieldsAreDropped) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto upstream = ScriptedUpstream::start(ex, [](StreamPtr c) -> Task<void> {
      (void)co_await readHead(c);
      (void)co_await c->write(std::string_view(
          "HTTP/1.1 201 Created\r\nConnection: X-Secret\r\nX-Secret: 1\r\nKeep-Alive: timeout=5\r\n"
          "Upgrade: h2c\r\nX-Fine: 2\r\nContent-Length: 2\r\n\r\nok"));
    });
    auto server = proxyServer(ex, upstream.port());
    auto reply = testing::withoutDate(co_await server->exchange(get("/")));
    // X-Secret goes because the upstream's Connection line names it, while X-Fine stays. The
    // upstream gave no content type, so one is added. Comparing the whole text pins the order of
    // the fields as well.
    EXPECT_EQ(reply,
              "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Fine: 2\r\nDate: D\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok");
    server->stop();
    (void)upstream.listener->close();
  }());
}

// The upstream answers one request per connection and then closes it, though
// its replies say the connection may be kept: the proxy's next request meets
// a connection that is already gone.
TEST(ReverseProxy, StalePooledConnectionRetriedOnlyWhenSafe) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The request lines that really reached the upstream, in order, whatever the visitor was told.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto upstream = ScriptedUpstream::start(ex, [seen](StreamPtr c) -> Task<void> {
      auto head = co_await readHead(c);
      // A connection that ended before any request is counted as a connection but not recorded
      // here.
      if (head.empty()) co_return;
      seen->push_back(head.substr(0, head.find("\r\n")));
      (void)co_await c->write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
      (void)c->close();
    });
    auto server = proxyServer(ex, upstream.port());
    struct Step {
      std::string name, request, status;
      int connections;  // the upstream's count afterwards
    } steps[] = {
        {"first GET", get("/a"), "HTTP/1.1 200 OK", 1},
        {"GET on the stale connection: sent again", get("/b"), "HTTP/1.1 200 OK", 2},
        {"bodiless POST: sent again", "POST /c HTTP/1.1\r\nHost: site.test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK", 3},
        {"POST with a body: 502",
         "POST /d HTTP/1.1\r\nHost: site.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\nx=1",
         "HTTP/1.1 502 Bad Gateway", 3},
    };
    // The steps depend on their order, as each meets the closed connection left by the one before.
    // "/b" fails on connection 1 and is sent again on 2, "/c" fails on 2 and goes out on 3, and
    // "/d" fails on 3 and, having a body, is not repeated, so the count stays at 3.
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      co_await sleepFor(50ms);  // the upstream's close has arrived
      auto reply = co_await server->exchange(s.request);
      EXPECT_TRUE(reply.starts_with(s.status + "\r\n")) << reply;
      EXPECT_EQ(*upstream.connections, s.connections);
    }
    // "/d" is missing: the 502 was given without the upstream having read that request.
    EXPECT_EQ(*seen, (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1", "POST /c HTTP/1.1"}));
    server->stop();
    (void)upstream.listener->close();
  }());
}

// Sends `n` body bytes (64 KiB at a time, never all in memory); false when
// the connection fails first.
Task<bool> sendBody(StreamPtr c, std::int64_t n) {
  const std::string chunk(64 << 10, 'x');
  // Set once, so the 20 seconds cover the whole body and not each write.
  c->setWriteDeadline(std::chrono::steady_clock::now() + 20s);
  // `left` drops by a full chunk even when the last piece is shorter, so it can go below zero and
  // has to be signed. For 4096 bytes the first piece is 4096 long, `left` becomes 4096 - 65536,
  // and the loop ends.
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
    auto piece = std::string_view(chunk).substr(0, static_cast<std::size_t>(std::min<std::int64_t>(left, 64 << 10)));
    auto st = co_await c->write(piece);
    if (!st) co_return false;
  }
  co_return true;
}

// An upstream that answers an upload far larger than the socket buffers
// right after its head, and then stops reading (or closes): the visitor gets
// that answer whole, however much of the body it has sent, and the upstream
// connection, its request cut short, is not used again. HTTP/1.0 requests
// take the raw relay.
TEST(ReverseProxy, EarlyReplyToAnUploadIsPassedOn) {
  // 64 MiB, which is declared in every case even where just 4096 bytes are sent, so that the
  // request is still incomplete when the answer arrives.
  constexpr std::int64_t kDeclared = 64 << 20;
  struct Case {
    std::string name, path, proto;
    std::int64_t sent;  // body bytes the visitor sends before it waits
  } cases[] = {
      {"upstream stops reading", "/wait", "HTTP/1.1", kDeclared},
      {"upstream closes after its reply", "/close", "HTTP/1.1", kDeclared},
      {"visitor pauses mid-body", "/wait", "HTTP/1.1", 4096},
      {"raw relay, upstream stops reading", "/wait", "HTTP/1.0", kDeclared},
      {"raw relay, upstream closes after its reply", "/close", "HTTP/1.0", kDeclared},
      {"raw relay, visitor pauses mid-body", "/wait", "HTTP/1.0", 4096},
  };
  runLoop([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    platform::Event release;  // ends the connections whose upstream stopped reading
    auto upstream = ScriptedUpstream::start(ex, [&release](StreamPtr c) -> Task<void> {
      auto head = co_await readHead(c);
      // The follow-up GET is answered in full with "Connection: close", so it leaves no connection
      // behind that would upset the next case's count.
      if (head.starts_with("GET ")) {
        (void)co_await c->write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
      } else if (!head.empty()) {
        (void)co_await c->write(std::string_view("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large"));
        // For "/wait" the connection stays open and unread until all cases are done, so the answer
        // must reach the visitor without the upstream's close to help it.
        if (!contains(head, "/close")) (void)co_await release.wait();
      }
      (void)c->close();
    });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto server = proxyServer(ex, upstream.port());
      // The upstream serves all cases, so connections are counted from here and not from zero.
      const int before = *upstream.connections;
      auto conn = co_await platform::dialTcp(server->address(), 5s);
      CO_ASSERT_TRUE(conn.has_value());
      Client client{*conn, {}};
      auto head = fmt::format("POST {} {}\r\nHost: site.test\r\nContent-Length: {}\r\n\r\n", c.path, c.proto, kDeclared);
      (void)co_await client.c->write(head);
      // Sent by a task of its own, since the writes can block once nobody reads the body, and the
      // answer has to be read meanwhile. Closing the client afterwards ends a blocked write, so
      // that the task can be waited for.
      auto sending = testing::startTask(ex, sendBody(client.c, c.sent));
      bool answered = co_await until(client, "too large");
      EXPECT_TRUE(answered) << client.buf.substr(0, 300);
      EXPECT_TRUE(client.buf.starts_with("HTTP/1.1 413 ")) << client.buf.substr(0, 300);
      // Nothing may follow the nine declared bytes, so the upstream's answer is passed on once and
      // whole.
      EXPECT_EQ(bodyOf(client.buf), "too large");
      (void)client.c->close();
      (void)co_await sending->wait();

      auto next = co_await server->exchange(get("/next"));
      EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
      // One connection for the upload and one for the GET. A count of one more would mean that the
      // GET went out behind the unfinished upload.
      EXPECT_EQ(*upstream.connections, before + 2);
      server->stop();
    }
    release.set();
    (void)upstream.listener->close();
  }());
}

// A visitor that goes away part-way through its body: the upstream, which
// waits for the rest before it answers, sees its connection end instead of
// waiting for ever (and the proxy with it).
TEST(ReverseProxy, BodyCutShortEndsTheUpstreamConnection) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ended = std::make_shared<int>(0);  // upstream connections that saw their end
    auto upstream = ScriptedUpstream::start(ex, [ended](StreamPtr c) -> Task<void> {
      (void)co_await readHead(c);
      // Set once for the whole read loop, so that a proxy which keeps the connection open makes
      // the test fail and not hang.
      c->setReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::array<std::byte, 16384> b;
      for (;;) {
        auto n = co_await c->read(b);
        if (n) continue;
        // A timeout means that the connection was still open, so it does not count. Any other
        // error does, because the end may show as a clean close or as a reset.
        if (!n.error().timeout()) ++*ended;
        break;
      }
      (void)c->close();
    });
    // The two versions take different paths through the proxy, the second being the raw relay, and
    // each has to notice the visitor's leaving.
    for (std::string proto : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(proto);
      auto server = proxyServer(ex, upstream.port());
      const int before = *ended;
      auto conn = co_await platform::dialTcp(server->address(), 5s);
      CO_ASSERT_TRUE(conn.has_value());
      (void)co_await (*conn)->write(
          fmt::format("POST /upload {}\r\nHost: site.test\r\nContent-Length: 1048576\r\n\r\n", proto));
      (void)co_await sendBody(*conn, 4096);
      (void)(*conn)->close();
      // Checks every 10 ms for about 5 seconds, which is less than the upstream's own 10, so its
      // timeout cannot be what ends the wait.
      for (int i = 0; i < 500 && *ended == before; ++i) co_await sleepFor(10ms);
      EXPECT_EQ(*ended, before + 1);
      server->stop();
    }
    (void)upstream.listener->close();
  }());
}

TEST(ReverseProxy, LargeBodiesBothWays) {
  REQUIRE_NGINX();
  testing::Nginx nginx;
  const std::string data = randomBytes(10 << 20);
  {
    // The inner block closes the stream, which writes out all its data before nginx is asked for
    // the file.
    std::ofstream f(nginx.www() + "/big.bin", std::ios::binary);
    f << data;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}", nginx.httpPort());
  withChain([&] { return std::vector<HandlerPtr>{NewReverseProxyURL("", url, false)}; },
            [&](RelayTestServer& server) -> Task<void> {
              auto down = co_await server.exchange(get("/big.bin"), 10s);
              EXPECT_TRUE(down.starts_with("HTTP/1.1 200 OK\r\n")) << down.substr(0, 300);
              // decodedBody accepts either framing, so the test does not depend on how the proxy
              // delimits the reply.
              EXPECT_EQ(sha256(decodedBody(down)), sha256(data));

              // A chunked upload, echoed back.
              std::string up = "POST /mirror HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\n"
                               "Connection: close\r\n\r\n";
              // 10 MiB in pieces of 65536 bytes makes 160 chunks, each with the size line "10000",
              // as chunk sizes are hexadecimal.
              for (std::size_t at = 0; at < data.size(); at += 65536) {
                auto piece = std::string_view(data).substr(at, 65536);
                up += fmt::format("{:x}\r\n", piece.size());
                up += piece;
                up += "\r\n";
              }
              up += "0\r\n\r\n";
              auto mirrored = co_await server.exchange(up, 10s);
              EXPECT_TRUE(mirrored.starts_with("HTTP/1.1 200 OK\r\n")) << mirrored.substr(0, 300);
              EXPECT_EQ(sha256(decodedBody(mirrored)), sha256(data));
            });
}

TEST(ReverseProxy, HttpsUpstreamVerifiedOrNot) {
  REQUIRE_NGINX();
  // Declared before nginx, which is given a pointer to it, so that it is destroyed after nginx.
  testing::TestCa ca;
  testing::Nginx nginx({.ca = &ca});
  const std::string url = fmt::format("https://127.0.0.1:{}", nginx.httpsPort());
  struct Case {
    std::string name, roots;
    bool insecure;
    std::string status;
  } cases[] = {
      {"verified against the test CA", ca.caFile(), false, "HTTP/1.1 200 OK"},
      {"unknown issuer", "", false, "HTTP/1.1 502 Bad Gateway"},
      {"insecure", "", true, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This setting belongs to the process and not to one proxy, so each case sets it before its
    // handler is made, also when that means clearing the previous one.
    SetUpstreamRoots(c.roots);
    withChain([&] { return std::vector<HandlerPtr>{NewReverseProxyURL("", url, c.insecure)}; },
              [&](RelayTestServer& server) -> Task<void> {
                auto reply = co_await server.exchange(get("/healthz"));
                EXPECT_TRUE(reply.starts_with(c.status + "\r\n")) << reply;
                // The body is compared only on success, since a 502 has nothing from the upstream
                // in it.
                if (c.status.ends_with("OK")) EXPECT_EQ(bodyOf(reply), "ok\n");
              });
  }
  // Put back so that later tests do not inherit the last case's roots.
  SetUpstreamRoots("");
}

TEST(ReverseProxy, Ipv6Upstream) {
  REQUIRE_NGINX();
  {
    // Binds a port just to learn whether IPv6 works here. The context is never run, and the
    // listener is gone at the end of the block.
    boost::asio::io_context ctx;
    if (!platform::listenTcp(ctx.get_executor(), "[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  }
  testing::Nginx nginx({.ipv6 = true});
  withChain([&] { return std::vector<HandlerPtr>{NewReverseProxy("", "::1", nginx.httpPort(), false)}; },
            [&](RelayTestServer& server) -> Task<void> {
              auto reply = co_await server.exchange(get("/hdr"));
              EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
              // The forwarded address is the visitor's, who came over IPv4, and not that of the
              // IPv6 connection between proxy and upstream.
              EXPECT_EQ(bodyOf(reply), "host=site.test xff=127.0.0.1\n");
            });
}

TEST(ReverseProxy, WebSocketRelayedBothWays) {
  REQUIRE_NGINX();
  if (!testing::haveWsEcho()) GTEST_SKIP() << "python3-websockets is not installed";
  // Started before nginx, because its port goes into the nginx settings.
  testing::WsEcho ws;
  testing::TestCa ca;  // not trusted by the proxy: a self-signed upstream
  testing::Nginx nginx({.ca = &ca, .wsPort = ws.port()});
  struct Case {
    std::string name, url;
    bool insecure;
    // Whether the switch to WebSocket succeeds. The same self-signed upstream is accepted or
    // refused by the insecure flag alone.
    bool upgraded;
  } cases[] = {
      {"plain", fmt::format("http://127.0.0.1:{}", nginx.httpPort()), false, true},
      {"self-signed TLS, insecure", fmt::format("https://127.0.0.1:{}", nginx.httpsPort()), true, true},
      {"self-signed TLS, verified", fmt::format("https://127.0.0.1:{}", nginx.httpsPort()), false, false},
  };
  // Longer than 125 bytes, so that the frame needs the two-byte length, and random, so that any
  // change to the bytes would show.
  const std::string binary = randomBytes(3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withChain(
        [&] { return std::vector<HandlerPtr>{std::make_shared<Forwarder>(), NewReverseProxyURL("", c.url, c.insecure)}; },
        [&](RelayTestServer& server) -> Task<void> {
          auto conn = co_await platform::dialTcp(server.address(), 5s);
          CO_ASSERT_TRUE(conn.has_value());
          Client client{*conn, {}};
          (void)co_await client.c->write(fmt::format("GET /ws HTTP/1.1\r\nHost: site.test\r\n{}\r\n", kUpgrade));
          if (!c.upgraded) {
            (void)co_await need(client, SIZE_MAX);  // to the end
            // The reply differs from that of an ordinary failed request: it has no Date, and its
            // fields come in another order.
            EXPECT_EQ(client.buf, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            co_return;
          }
          bool head = co_await until(client, "\r\n\r\n");
          CO_ASSERT_TRUE(head);
          EXPECT_TRUE(client.buf.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << client.buf;
          // Only the head is removed. Frames may have arrived in the same read, and they have to
          // stay buffered for readWsFrame.
          client.take(client.buf.find("\r\n\r\n") + 4);
          (void)co_await client.c->write(wsFrame(1, "hello") + wsFrame(2, binary));
          auto text = co_await readWsFrame(client);
          EXPECT_EQ(text, (std::pair<int, std::string>{1, "hello"}));
          auto bin = co_await readWsFrame(client);
          EXPECT_EQ(bin.first, 2);
          // EXPECT_TRUE with the size, since EXPECT_EQ would print both binary payloads on a
          // failure.
          EXPECT_TRUE(bin.second == binary) << bin.second.size();
          (void)co_await client.c->write(wsFrame(1, "again"));
          auto again = co_await readWsFrame(client);
          // A further round trip after both replies shows that the connection stays open in both
          // directions.
          EXPECT_EQ(again, (std::pair<int, std::string>{1, "again"}));
          (void)client.c->close();
        });
  }
}

// Requests that take the connection over get one reply, and the connection
// ends there: a request sent behind them never reaches the upstream.
TEST(ReverseProxy, RawRelayEndsWithItsReply) {
  REQUIRE_NGINX();
  testing::Nginx nginx;  // no /ws: an upgrade is refused
  const std::string url = fmt::format("http://127.0.0.1:{}", nginx.httpPort());
  // Sent in one go with the request before it, so it is already waiting in the connection when the
  // first reply is made.
  const std::string behind = "GET /behind HTTP/1.1\r\nHost: site.test\r\n\r\n";
  struct Case {
    std::string name, request;
    // Pieces of the whole reply, head included. Where "/echo" is asked, the request line shows
    // which version the upstream was spoken to in: a forced request keeps its HTTP/1.1, while one
    // sent as HTTP/1.0 stays HTTP/1.0. Without a Host of its own, a request gets the upstream's
    // address and port.
    std::vector<std::string> want;
  } cases[] = {
      {"refused upgrade", fmt::format("GET /nows HTTP/1.1\r\nHost: site.test\r\n{}\r\n", kUpgrade) + behind,
       {"HTTP/1.1 404 Not Found\r\n"}},
      {"forced HTTP/1.0", "GET /echo HTTP/1.1\r\nHost: site.test\r\nX-Forwarded-Proto-Version: HTTP/1.0\r\n\r\n" + behind,
       {"HTTP/1.1 200 OK\r\n", "GET /echo HTTP/1.1\r\n", "Connection: close\r\n"}},
      {"HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: site.test\r\nConnection: keep-alive\r\n\r\n" + behind,
       {"HTTP/1.1 200 OK\r\n", "GET /echo HTTP/1.0\r\n", "Host: site.test\r\n", "Connection: close\r\n"}},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n",
       {"GET /echo HTTP/1.0\r\n", fmt::format("Host: 127.0.0.1:{}\r\n", nginx.httpPort())}},
      {"POST over HTTP/1.0", "POST /mirror HTTP/1.0\r\nHost: site.test\r\nContent-Length: 5\r\n\r\nhello" + behind,
       {"HTTP/1.1 200 OK\r\n", "\r\n\r\nhello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withChain([&] { return std::vector<HandlerPtr>{std::make_shared<Forwarder>(), NewReverseProxyURL("", url, false)}; },
              [&](RelayTestServer& server) -> Task<void> {
                auto reply = co_await server.exchange(c.request);
                EXPECT_EQ(occurrences(reply, "HTTP/1."), 1 + occurrences(bodyOf(reply), "HTTP/1.")) << reply;
                EXPECT_FALSE(reply.ends_with("[open]")) << reply;
                for (const auto& w : c.want) EXPECT_TRUE(contains(reply, w)) << w << " in\n" << reply;
              });
  }
  // The log covers all cases at once, as they share this nginx, and would show the second request
  // even if its reply had been lost on the way back.
  EXPECT_FALSE(contains(nginx.accessLog(), "/behind")) << nginx.accessLog();
}

}  // namespace
}  // namespace qrytide::relay
