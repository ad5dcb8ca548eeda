#include "modules/resolver/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "modules/resolver/port.h"
#include "modules/trace/trace.h"
#include "platform/tcp.h"
#include "site_fixture.h"
#include "support/async.h"
#include "support/command.h"
#include "support/echo_server.h"
#include "support/nginx.h"
#include "support/peer_process.h"
#include "support/stream_io.h"
#include "support/temp_dir.h"
#include "support/testcerts.h"
#include "support/tunnel_pair.h"
#include "tunnel/conn.h"
#include "tunnel/relay_io.h"

namespace qrytide::resolver {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::StreamPtr;
using platform::Task;
using testing::readExactText;
using testing::readFile;
using testing::runShell;

// A CONNECT reply with the code and a bound IPv4 address.
std::string socksReply(int code) { return std::string{5, static_cast<char>(code), 0, 1, 127, 0, 0, 1, 0, 0}; }

// The service's SOCKS5 server at the edge end of the internal SOCKS flow:
// records each CONNECT target and the visitor address the stream carries,
// then joins the stream to `upstream` (whatever the target), or refuses.
class EdgeSocks final : public tunnel::Resolver {
 public:
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    if (flowID != InternalSocksFlow().ID()) {
      co_await stream->Close();
      co_return platform::fail("not the SOCKS flow");
    }
    auto [address, has] = stream->GetIPAddress();
    visitors.push_back(has ? address : "none");
    auto ex = stream->get_executor();
    platform::spawn(ex, serve(this, std::move(stream)), "edge socks");
    co_return platform::ok();
  }

  std::string upstream;        // "host:port" every CONNECT is joined to
  std::uint8_t replyCode = 0;  // non-zero: refuse with it
  bool upstreamFirst = false;  // the reply and the upstream's greeting in one write
  std::vector<std::string> targets;
  std::vector<std::string> visitors;

 private:
  static Task<void> serve(EdgeSocks* self, std::shared_ptr<tunnel::Conn> s) {
    if ((co_await readExactText(*s, 3)).size() != 3 || !co_await s->write(std::string("\x05\x00", 2))) {
      co_await s->Close();
      co_return;
    }
    std::string head = co_await readExactText(*s, 4);
    std::string host;
    if (head.size() == 4 && head[3] == 3) {
      std::string len = co_await readExactText(*s, 1);
      if (!len.empty()) host = co_await readExactText(*s, static_cast<unsigned char>(len[0]));
    } else if (head.size() == 4 && head[3] == 1) {
      std::string ip = co_await readExactText(*s, 4);
      host = fmt::format("{}.{}.{}.{}", (unsigned char)ip[0], (unsigned char)ip[1], (unsigned char)ip[2],
                         (unsigned char)ip[3]);
    }
    std::string port = co_await readExactText(*s, 2);
    if (port.size() != 2) {
      co_await s->Close();
      co_return;
    }
    self->targets.push_back(fmt::format("{}:{}", host, (unsigned char)port[0] << 8 | (unsigned char)port[1]));
    platform::Result<StreamPtr> up = platform::fail("refused");
    if (!self->replyCode) up = co_await platform::dialTcp(self->upstream, 5s);
    if (!up) {
      std::string refusal = socksReply(self->replyCode ? self->replyCode : 5);
      (void)co_await s->write(refusal);
      co_await s->Close();
      co_return;
    }
    std::string answer = socksReply(0);
    if (self->upstreamFirst) {
      std::string first = co_await testing::readText(*up, 4096);
      answer += first;
    }
    if (!co_await s->write(answer)) {
      co_await s->Close();
      co_return;
    }
    co_await tunnel::RelayConnEx(s, *up, true);
  }
};

// A target that speaks first, echoes one read and closes.
Task<void> greeter(std::shared_ptr<platform::TcpListener> l) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    StreamPtr conn = *c;
    co_await conn->write("WELCOME\n");
    std::string got = co_await testing::readText(conn, 4096);
    co_await conn->write("echo:" + got);
    (void)conn->close();
  }
}

// Sends data on a new connection and reads until the connection ends or 5 s
// pass: the bytes, then "<EOF>" or the error.
Task<std::string> talk(std::string address, std::string data) {
  auto c = co_await platform::dialTcp(address, 5s);
  if (!c) co_return "dial: " + c.error().message();
  StreamPtr conn = *c;
  if (!data.empty()) co_await conn->write(data);
  conn->setReadDeadline(platform::steadyClock().after(5s));
  std::string got;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await conn->read(buf);
    if (!n) {
      got += n.error().is(platform::ErrorKind::eof) ? "<EOF>" : "<" + n.error().message() + ">";
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)conn->close();
  co_return got;
}

// The loop, logs, configuration folder and test authority are the site
// tests' (SiteTest), so that real site rules can join the table.
class GatewayTest : public SiteTest {
 protected:
  void SetUp() override {
    if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed";
    SiteTest::SetUp();
    nginx = std::make_unique<testing::Nginx>(testing::NginxOptions{.ca = &ca});
    socks->upstream = fmt::format("127.0.0.1:{}", nginx->httpPort());
    auto local = [&](std::string host, int port, int dest) {
      tunnel::Flow f{.Protocol = "tcp", .DestHost = host, .SrcPort = port};
      table->addToFlows(f, newPortResolver(f.ID(), "127.0.0.1", dest), nullptr, nullptr);
    };
    local("site.test", 80, nginx->httpPort());
    local("site.test", 443, nginx->httpsPort());  // TLS passed through
    local("", 80, nginx->httpPort());             // requests without Host
    local("", 443, nginx->httpsPort());           // hellos without a server name
    httpPort = testing::freePort();
    tlsPort = testing::freePort();
    loop.run([&]() -> Task<void> {
      auto ex = loop.executor();
      auto l = platform::listenTcp(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(l.has_value());
      greeterListener = std::shared_ptr<platform::TcpListener>(std::move(*l));
      platform::spawn(ex, greeter(greeterListener), "greeter");
      testing::PoolPairOptions options{.edgeResolver = socks};  // named: g++ 12 mishandles braced co_await arguments
      auto made = co_await testing::PoolPair::overPipes(ex, options);
      CO_ASSERT_TRUE(made.has_value());
      pair = std::move(*made);
      gateway = std::make_shared<GatewayResolver>(
          GatewayOptions{.bindHost = "127.0.0.1", .table = table, .readLimit = 1500ms});
      auto st = co_await gateway->Init(httpPort, tlsPort, pair->client);
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    }());
  }
  void TearDown() override {
    if (!pair) return;
    loop.run([&]() -> Task<void> {
      if (gateway) (void)co_await gateway->Release();
      co_await pair->release();
      (void)greeterListener->close();
    }());
  }

  std::string http() const { return fmt::format("127.0.0.1:{}", httpPort); }
  std::string tls() const { return fmt::format("127.0.0.1:{}", tlsPort); }
  std::string curl(const std::string& args) { return runShell("curl -sS -i --max-time 10 " + args + " 2>&1"); }
  // The edge server's records, read on the loop.
  std::vector<std::string> targets() {
    return loop.run([&]() -> Task<std::vector<std::string>> { co_return socks->targets; }());
  }
  std::string run(Task<std::string> t) { return loop.run(std::move(t)); }

  std::unique_ptr<testing::Nginx> nginx;
  std::shared_ptr<FlowTable> table = std::make_shared<FlowTable>();
  std::shared_ptr<EdgeSocks> socks = std::make_shared<EdgeSocks>();
  std::shared_ptr<platform::TcpListener> greeterListener;
  std::unique_ptr<testing::PoolPair> pair;
  std::shared_ptr<GatewayResolver> gateway;
  int httpPort = 0;
  int tlsPort = 0;
};

TEST_F(GatewayTest, HostsOfLocalRulesAreServedLocallyWithoutAnEdgeStream) {
  const std::string tlsPortText = std::to_string(tlsPort);
  struct Case {
    std::string name;
    std::string command;              // curl arguments or a shell pipeline
    std::vector<std::string> expect;  // texts of the answer
    std::string access;               // the gateway's access line
    std::string absent = "\x01";      // a text the answer must not hold
  };
  const Case cases[] = {
      {"by Host", "curl -H 'Host: site.test' http://" + http() + "/echo",
       {"GET /echo HTTP/1.1\r\n", "Host: site.test\r\n", "Transfer-Encoding: chunked"},
       "[0.0.0.0] tcp:site.test:80"},
      {"a Host with a port is looked up as the host", "curl -H 'Host: site.test:8080' http://" + http() + "/echo",
       {"Host: site.test\r\n"}, "[0.0.0.0] tcp:site.test:80"},
      // Replayed as HTTP/1.0, the request gets an answer a 1.0 client reads.
      {"HTTP/1.0 keeps its version", "curl --http1.0 -H 'Host: site.test' http://" + http() + "/echo",
       {"GET /echo HTTP/1.0\r\n", "Host: site.test\r\n"}, "[0.0.0.0] tcp:site.test:80", "chunked"},
      {"no Host", "raw:GET /echo HTTP/1.0\r\nX-Probe: 1\r\n\r\n", {"GET /echo HTTP/1.0\r\nX-Probe: 1\r\n"},
       "[0.0.0.0] tcp::80", "Host:"},
      {"TLS by server name, passed through",
       "curl -k --resolve site.test:" + tlsPortText + ":127.0.0.1 https://site.test:" + tlsPortText + "/echo",
       {"Host: site.test:" + tlsPortText + "\r\n"}, "[0.0.0.0] tcp:site.test:443"},
      {"an upper-case server name finds its rule",
       "printf 'GET /echo HTTP/1.0\\r\\nHost: up\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -servername "
       "SITE.Test -connect " +
           tls() + " 2>/dev/null",
       {"GET /echo HTTP/1.0\r\n"}, "[0.0.0.0] tcp:site.test:443"},
      {"no server name", "curl -k https://" + tls() + "/echo", {"Host: " + tls() + "\r\n"}, "[0.0.0.0] tcp::443"},
  };
  for (const auto& c : cases) {
    std::string before = readFile(logs.file("access.log"));
    std::string got;
    if (c.command.starts_with("raw:")) {
      got = run(talk(http(), c.command.substr(4)));
    } else if (c.command.starts_with("curl ")) {
      got = curl(c.command.substr(5));
    } else {
      got = runShell(c.command + " 2>&1");
    }
    for (const auto& e : c.expect) EXPECT_NE(got.find(e), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find(c.absent), std::string::npos) << c.name << ": " << got;
    std::string added = readFile(logs.file("access.log")).substr(before.size());
    EXPECT_NE(added.find(c.access + "\n"), std::string::npos) << c.name << ": " << added;
  }
  EXPECT_EQ(targets(), std::vector<std::string>{});  // the edge saw no stream
}

// The flow table's own site resolvers behind the gateway, as the tunnel's
// visitors meet them: an HTTP rule proxied to the upstream and a key-pair
// TLS rule, answered by their chains with no edge stream.
TEST_F(GatewayTest, LocalSitesAreServedByTheirOwnResolvers) {
  writeKeyPair("pair.test");
  const int up = nginx->httpPort();
  auto web = siteRule("web.test", [&](auto& r) { r.Destination = "127.0.0.1", r.Port = up; });
  auto keyPair = siteRule("pair.test", [&](auto& r) {
    r.Destination = "127.0.0.1", r.Port = up;
    r.CA = "certs/pair.test/ca.pem", r.PrivateKey = "certs/pair.test/key.pem";
  });
  loop.run([&]() -> Task<void> {
    Tunnel routes(loop.executor(), table);
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    std::vector<PortRule> ports;
    std::vector<HttpRule> https{web, keyPair};
    auto st = co_await routes.Init(ports, https);
    EXPECT_TRUE(st.has_value());
  }());
  const std::string port = std::to_string(tlsPort);
  struct Case {
    std::string name;
    std::string command;              // curl arguments, or a shell pipeline
    std::vector<std::string> expect;  // texts of the answer
    std::vector<std::string> access;  // lines the access log gains
    std::string absent = "\x01";      // a text the answer must not hold
  };
  const Case cases[] = {
      {"HTTP by Host, through the rule's chain and proxy",
       "-H 'Host: web.test' http://" + http() + "/hdr",
       {"HTTP/1.1 200 OK\r\n", "host=web.test xff=250.0.0.1\n"},
       {"[0.0.0.0] tcp:web.test:80", "[250.0.0.1] [http]: tcp:web.test:80"}},
      {"TLS by server name, terminated with the rule's key pair",
       "--cacert " + ca.caFile() + " --resolve pair.test:" + port + ":127.0.0.1 https://pair.test:" + port + "/hdr",
       {"HTTP/1.1 200 OK\r\n", "host=pair.test xff=250.0.0.1\n"},
       {"[0.0.0.0] tcp:pair.test:443", "[250.0.0.1] [tls]: tcp:pair.test:443"}},
      // The gateway finds the rule whatever the case; its resolver then
      // refuses any name but its own.
      {"an upper-case server name reaches the rule, which refuses it",
       "printf 'GET /hdr HTTP/1.0\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -servername PAIR.test -connect " +
           tls() + " 2>&1",
       {},
       {"[0.0.0.0] tcp:pair.test:443"},
       "host="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = readFile(logs.file("access.log"));
    std::string got = c.command.starts_with("printf ") ? runShell(c.command) : curl(c.command);
    for (const auto& e : c.expect) EXPECT_NE(got.find(e), std::string::npos) << got;
    EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
    std::string added = readFile(logs.file("access.log")).substr(before.size());
    for (const auto& a : c.access) EXPECT_NE(added.find(a + "\n"), std::string::npos) << added;
  }
  EXPECT_NE(readFile(logs.file("trace.log")).find("[WARN] [tls-custom-clietnHello]: no match for PAIR.test\n"),
            std::string::npos);
  EXPECT_EQ(targets(), std::vector<std::string>{});  // the edge saw no stream
}

TEST_F(GatewayTest, OtherHostsGoThroughTheServicesSocksServer) {
  // An upper-case Host does not match the rule registered in lower case.
  std::string upper = curl("-H 'Host: SITE.test' http://" + http() + "/echo");
  EXPECT_NE(upper.find("Host: SITE.test\r\n"), std::string::npos) << upper;
  std::string other = curl("-H 'Host: other.test:8080' http://" + http() + "/echo");
  EXPECT_NE(other.find("Host: other.test\r\n"), std::string::npos) << other;
  EXPECT_NE(other.find("GET /echo HTTP/1.1\r\n"), std::string::npos) << other;

  socks->upstream = fmt::format("127.0.0.1:{}", nginx->httpsPort());
  std::string port = std::to_string(tlsPort);
  std::string tlsOther = curl("-k --resolve unknown.test:" + port + ":127.0.0.1 https://unknown.test:" + port + "/echo");
  EXPECT_NE(tlsOther.find("Host: unknown.test:" + port + "\r\n"), std::string::npos) << tlsOther;

  // The target speaks first: its greeting, sent with the CONNECT reply,
  // reaches the visitor before the answer to the replayed request.
  loop.run([&]() -> Task<void> {
    socks->upstream = greeterListener->address();
    socks->upstreamFirst = true;
    co_return;
  }());
  const std::string request = "GET /x HTTP/1.1\r\nHost: greeter.test\r\n\r\n";
  EXPECT_EQ(run(talk(http(), request)), "WELCOME\necho:" + request + "<EOF>");

  EXPECT_EQ(targets(), (std::vector<std::string>{"SITE.test:80", "other.test:80", "unknown.test:443", "greeter.test:80"}));
  auto visitors = loop.run([&]() -> Task<std::vector<std::string>> { co_return socks->visitors; }());
  for (const auto& v : visitors) EXPECT_EQ(v, "127.0.0.1");
}

TEST_F(GatewayTest, SilentAndBrokenClientsDoNotHoldThePorts) {
  auto silentHttp = std::make_shared<std::optional<std::string>>();
  auto silentTls = std::make_shared<std::optional<std::string>>();
  auto start = [&](std::string address, std::shared_ptr<std::optional<std::string>> out) {
    platform::spawn(loop.executor(),
                    [](std::string a, std::shared_ptr<std::optional<std::string>> o) -> Task<void> {
                      *o = co_await talk(a, "");
                    }(address, out),
                    "silent client");
  };
  start(http(), silentHttp);
  start(tls(), silentTls);
  // Served while both silent clients wait.
  std::string served = curl("-H 'Host: site.test' http://" + http() + "/echo");
  EXPECT_NE(served.find("Host: site.test\r\n"), std::string::npos) << served;
  std::string port = std::to_string(tlsPort);
  served = curl("-k --resolve site.test:" + port + ":127.0.0.1 https://site.test:" + port + "/echo");
  EXPECT_NE(served.find("Host: site.test:"), std::string::npos) << served;
  // The read limit then closes them without a word.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return loop.run([&]() -> Task<bool> { co_return *silentHttp && *silentTls; }()); }, 10s));
  loop.run([&]() -> Task<void> {
    EXPECT_EQ(**silentHttp, "<EOF>");
    EXPECT_EQ(**silentTls, "<EOF>");
    co_return;
  }());

  // What cannot be read as a request or a ClientHello is closed without a reply.
  EXPECT_EQ(run(talk(http(), "NOT HTTP AT ALL\r\n\r\n")), "<EOF>");
  EXPECT_EQ(run(talk(tls(), std::string("\x16\x03\x01\xff\xff", 5))), "<EOF>");
  EXPECT_EQ(run(talk(tls(), "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n")), "<EOF>");
  EXPECT_EQ(targets(), std::vector<std::string>{});
}

TEST_F(GatewayTest, ASocksRefusalIsLoggedAndClosesTheConnection) {
  loop.run([&]() -> Task<void> {
    socks->replyCode = 5;
    co_return;
  }());
  EXPECT_EQ(run(talk(http(), "GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n")), "<EOF>");
  EXPECT_EQ(targets(), std::vector<std::string>{"refused.test:80"});
  std::string log = readFile(logs.file("trace.log"));
  EXPECT_NE(log.find("[ERROR] failed dialing connection\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] CONNECT failure\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] protocol: http, host: refused.test\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] tcp:refused.test:80\n"), std::string::npos) << log;

  // With the session gone, the fallback fails at the stream and closes too.
  loop.run([&]() -> Task<void> { co_await pair->client->Release(); }());
  EXPECT_EQ(run(talk(http(), "GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n")), "<EOF>");
  EXPECT_NE(readFile(logs.file("trace.log")).find("[ERROR] connection pool is stopped\n"), std::string::npos);
}

// An upstream that sends without end to every connection.
Task<void> firehose(std::shared_ptr<platform::TcpListener> l) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    platform::spawn(
        co_await boost::asio::this_coro::executor,
        [](StreamPtr conn) -> Task<void> {
          std::string chunk(1 << 16, 'f');
          while (co_await conn->write(chunk)) {
          }
          (void)conn->close();
        }(*c),
        "firehose conn");
  }
}

// Polls on the loop, in real time, until the condition holds or the limit passes.
Task<bool> within(std::chrono::milliseconds limit, std::function<bool()> holds) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await testing::sleepFor(5ms);
  }
  co_return true;
}

// The gateway's in-memory channels have no prober: a stream whose destination
// stops reading uses up its permits and holds the read loop of its channel,
// so every other visitor on that channel waits. Once it has held the loop for
// the read limit (on the gateway's clock) it is closed and the others are
// served; the five channels stay. Both ways: an upload to an upstream that
// never reads, and a download by a visitor that never reads.
TEST(GatewayStall, AVisitorBehindAStalledStreamWaitsNoLongerThanTheReadLimit) {
  platform::Loop loop;
  loop.start();
  struct Case {
    std::string name;
    std::string host;  // the stalled visitor's rule
    bool uploads;      // it sends without end; else it never reads
  };
  const Case cases[] = {
      {"upload to an upstream that never reads", "deaf.test", true},
      {"download by a visitor that never reads", "flood.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop.run([&]() -> Task<void> {
      auto ex = loop.executor();
      testing::EchoServer echo(ex);
      auto deaf = platform::listenTcp(ex, "127.0.0.1:0");  // connections wait in its backlog, never read
      auto flood = platform::listenTcp(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(deaf && flood);
      std::shared_ptr<platform::TcpListener> floodListener(std::move(*flood));
      platform::spawn(ex, firehose(floodListener), "firehose");
      auto table = std::make_shared<FlowTable>();
      auto local = [&](std::string host, int dest) {
        tunnel::Flow f{.Protocol = "tcp", .DestHost = host, .SrcPort = 80};
        table->addToFlows(f, newPortResolver(f.ID(), "127.0.0.1", dest), nullptr, nullptr);
      };
      local("echo.test", echo.port());
      local("deaf.test", (*deaf)->port());
      local("flood.test", floodListener->port());
      platform::FakeClock clock;
      auto gateway = std::make_shared<GatewayResolver>(
          GatewayOptions{.bindHost = "127.0.0.1", .table = table, .readLimit = 30s, .clock = &clock});
      const int port = testing::freePort();
      CO_ASSERT_TRUE(co_await gateway->Init(port, 0, tunnel::NewConnPool()));
      co_await testing::sleepFor(50ms);
      const std::size_t timers = clock.sleepers();  // the channel writers' stall watches

      auto stalled = co_await platform::dialTcp(gateway->httpAddress(), 5s);
      CO_ASSERT_TRUE(stalled.has_value());
      StreamPtr visitor = *stalled;
      co_await visitor->write(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", c.host));
      if (c.uploads) {
        platform::spawn(
            ex,
            [](StreamPtr s) -> Task<void> {
              std::string chunk(1 << 20, 'u');
              for (int i = 0; i < 200; ++i) {
                if (!co_await s->write(chunk)) break;
              }
            }(visitor),
            "upload nobody reads");
      }
      // Held: the read loop waits for a permit until the read limit.
      CO_ASSERT_TRUE(co_await within(20s, [&] { return clock.sleepers() > timers; }));

      // One visitor per channel; the one on the stalled visitor's channel waits.
      const std::string request = "GET /ping HTTP/1.1\r\nHost: echo.test\r\n\r\n";
      auto answers = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < kGatewayChannels; ++i) {
        platform::spawn(
            ex,
            [](std::string address, std::string request,
               std::shared_ptr<std::vector<std::string>> answers) -> Task<void> {
              auto conn = co_await platform::dialTcp(address, 5s);
              if (!conn) co_return answers->push_back("dial: " + conn.error().message());
              (*conn)->setReadDeadline(platform::steadyClock().after(60s));
              co_await (*conn)->write(request);
              answers->push_back(co_await readExactText(**conn, request.size()));
              (void)(*conn)->close();
            }(gateway->httpAddress(), request, answers),
            "echo visitor");
      }
      CO_ASSERT_TRUE(co_await within(20s, [&] { return answers->size() == kGatewayChannels - 1; }));
      co_await testing::sleepFor(100ms);
      EXPECT_EQ(answers->size(), kGatewayChannels - 1u);

      clock.advance(30s);
      CO_ASSERT_TRUE(co_await within(20s, [&] { return answers->size() == kGatewayChannels; }));
      for (const auto& a : *answers) EXPECT_EQ(a, request);
      // The stalled visitor's connection was closed (after what was on its way).
      visitor->setReadDeadline(platform::steadyClock().after(20s));
      std::vector<std::byte> buf(1 << 16);
      platform::Result<std::size_t> n = 0;
      while ((n = co_await visitor->read(buf))) {
      }
      EXPECT_FALSE(n.error().is(platform::TimeoutError())) << n.error().message();
      (void)visitor->close();
      (void)(*deaf)->close();
      (void)floodListener->close();
      (void)co_await gateway->Release();
    }());
  }
}

TEST(GatewayInit, RefusesWhatCannotBeServed) {
  platform::Loop loop;
  loop.start();
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto pool = tunnel::NewConnPool();
    auto error = [](const Status& st) { return st ? std::string("ok") : st.error().message(); };
    auto fresh = [] { return std::make_shared<GatewayResolver>(GatewayOptions{.bindHost = "127.0.0.1"}); };

    EXPECT_EQ(error(co_await fresh()->Init(0, 0, pool)), "no ports (HTTP, TLS) to serve on");
    EXPECT_EQ(error(co_await fresh()->Init(testing::freePort(), 0, nullptr)), "invalid (nil) connection pool");
    // A negative port is not listened on, and is not 0 either.
    auto negative = fresh();
    EXPECT_EQ(error(co_await negative->Init(-1, 0, pool)), "ok");
    EXPECT_EQ(negative->httpAddress(), "");
    EXPECT_EQ(negative->tlsAddress(), "");
    (void)co_await negative->Release();

    // A taken TLS port is reported, and the HTTP port started before keeps serving.
    auto taken = platform::listenTcp(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(taken.has_value());
    auto g = fresh();
    int http = testing::freePort();
    auto st = co_await g->Init(http, (*taken)->port(), pool);
    EXPECT_NE(error(st).find("address already in use"), std::string::npos) << error(st);
    EXPECT_EQ(g->httpAddress(), fmt::format("127.0.0.1:{}", http));
    auto c = co_await platform::dialTcp(g->httpAddress(), 5s);
    EXPECT_TRUE(c.has_value());
    if (c) (void)(*c)->close();
    (void)co_await g->Release();
    EXPECT_FALSE((co_await platform::dialTcp(fmt::format("127.0.0.1:{}", http), 5s)).has_value());
    auto again = fresh();
    EXPECT_NE(error(co_await again->Init((*taken)->port(), 0, pool)).find("address already in use"), std::string::npos);
    (void)co_await again->Release();
    (void)(*taken)->close();
  }());
}

}  // namespace
}  // namespace qrytide::resolver
