/*
 * Runs baseHttpClient against real sockets: a Python HTTPS peer that reports requests back as
 * JSON, a listener that drops connections, an HTTP proxy and a Dante SOCKS server. The peer, its
 * port and its directory live for the whole suite, while each test has its own Loop and starts
 * with an empty request log. The common path is client(), one request run on the loop, then
 * seen(), which decodes the echoed JSON for comparison. A client needs baseURI set before init(),
 * and init() before it sends or dials. Tests that change the resolver or the proxy variable put it
 * back afterwards.
 */
#include "wirlet/client/base_http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "doh/doh.h"
#include "fakes/doh/fake_doh.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/dante.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/testdata.h"
#include "wirlet/session.h"

namespace qrytide::wirlet {
namespace {

using namespace std::chrono_literals;
using platform::Loop;
using platform::Task;
using platform::http::ClientResponse;
using qrytide::testing::PeerDir;
using qrytide::testing::PeerProcess;

// What the echoing peer saw of one request.
struct Seen {
  // cookie is empty when the request carried none, which the cookie test relies on after emptying
  // the jar.
  std::string method, path, cookie, contentType, accept, body;
  friend constexpr auto jsonFields(json::Tag<Seen>) {
    return json::fields(json::field("method", &Seen::method), json::field("path", &Seen::path),
                        json::field("cookie", &Seen::cookie), json::field("contentType", &Seen::contentType),
                        json::field("accept", &Seen::accept), json::field("body", &Seen::body));
  }
};

// One HTTPS JSON peer (tests/support/json_peer.py) for the whole suite.
class ControlTransport : public ::testing::Test {
 protected:
  // The order matters: the key and certificate must exist before the peer is started with their
  // paths, and the wait for the port keeps the first test from racing the peer's start.
  static void SetUpTestSuite() {
    dir_ = new PeerDir();
    const auto& d = dir_->path();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                      "-subj /CN=edge.test -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    port_ = qrytide::testing::freePort();
    std::ofstream(d + "/requests.log").close();
    peer_ = new PeerProcess({"/usr/bin/python3", qrytide::testing::sourceDir() + "/tests/support/json_peer.py",
                             std::to_string(port_), d + "/cert.pem", d + "/key.pem", d + "/requests.log"},
                            d + "/peer.out");
    ASSERT_TRUE(qrytide::testing::waitUntil([] { return qrytide::testing::tcpListening(port_); }));
  }
  // The peer goes first because its certificate, log and output files are in the directory. If
  // setup stopped early, peer_ is still null and deleting it does nothing.
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
  }
  void SetUp() override {
    loop.start();
    // The log is shared by the suite, so emptying it here lets a test compare requests() with an
    // exact list.
    std::ofstream(dir_->path() + "/requests.log", std::ios::trunc).close();
  }
  void TearDown() override { loop.stop(); }

  static std::string uri(std::string_view host = "127.0.0.1") { return fmt::format("https://{}:{}", host, port_); }
  static std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::ifstream in(dir_->path() + "/requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A client set up as a session sets one up: init, then an empty jar.
  static std::unique_ptr<baseHttpClient> client(std::string base, bool doh = false) {
    auto c = std::make_unique<baseHttpClient>(doh, true);
    c->baseURI = std::move(base);
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(c->init());
    c->emptyCookieJar();
    return c;
  }
  // A failed request or an undecodable body records a test failure and gives an empty Seen, so
  // callers can read its fields without checking first.
  Seen seen(const platform::Result<ClientResponse>& r) {
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    auto s = json::decodeAs<Seen>(r->body);
    EXPECT_TRUE(s) << r->body;
    return s ? *s : Seen{};
  }

  // Static, since SetUpTestSuite runs without a fixture object; the loop below belongs to a single
  // test.
  static PeerDir* dir_;
  static int port_;
  static PeerProcess* peer_;
  Loop loop;
};
PeerDir* ControlTransport::dir_ = nullptr;
int ControlTransport::port_ = 0;
PeerProcess* ControlTransport::peer_ = nullptr;

TEST_F(ControlTransport, InitChecksTheBaseURI) {
  struct Case {
    std::string uri, error;
    bool tls;
  };
  const Case cases[] = {
      {"https://edge.test", "", true},
      {"HTTP://edge.test:8080", "", false},
      {"ftp://edge.test", "invalid scheme in baseURI: ftp", false},
      {"edge.test/api", "invalid: scheme not specific in baseURI", false},
  };
  // Each case needs a fresh client: a tls flag left over from the first case would spoil the
  // checks of the others.
  for (const auto& c : cases) {
    baseHttpClient b(false, false);
    b.baseURI = c.uri;
    auto st = b.init();
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.uri;
    EXPECT_EQ(b.tls, c.tls) << c.uri;
  }
  baseHttpClient bad(false, false);
  bad.baseURI = "https://[::1";
  EXPECT_FALSE(bad.init());  // the parser's own error

  // tls, once set, survives a later init for an http URI.
  baseHttpClient b(false, false);
  b.baseURI = "https://edge.test";
  ASSERT_TRUE(b.init());
  b.baseURI = "http://edge.test";
  ASSERT_TRUE(b.init());
  EXPECT_TRUE(b.tls);

  auto socks = b.initSocksDialer();
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().message(), "invalid (zero-length) SOCKS address argument");
}

TEST_F(ControlTransport, EveryRequestCarriesAJsonBody) {
  auto c = client(uri());
  auto get = seen(loop.run(c->request("GET", "/api/v1.0/info")));
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/api/v1.0/info");
  // A request without a payload still sends a JSON null, and the encoder ends each body with a
  // line feed.
  EXPECT_EQ(get.body, "null\n");
  EXPECT_EQ(get.contentType, "application/json");
  EXPECT_EQ(get.accept, "application/json");

  auto post = seen(loop.run(c->request("POST", "/api/v1.0/tunnel/edit", EditTunRequest{"<t>", "h.test"})));
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, R"({"Name":"\u003ct\u003e","hostname":"h.test"})" "\n");
}

TEST_F(ControlTransport, AnErrorStatusIsAReplyNotARetry) {
  auto c = client(uri());
  auto r = loop.run(c->request("POST", "/fail"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  auto reply = json::decodeAs<BasicResponse>(r->body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Error, "boom");
  // One log line shows that the 500 was not tried again, although a POST that fails to connect
  // would be.
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /fail"});
}

TEST_F(ControlTransport, ASlowBodyIsReadWhole) {
  auto c = client(uri());
  auto r = loop.run(c->request("GET", "/slow"));
  ASSERT_TRUE(r) << r.error().message();
  auto reply = json::decodeAs<BasicResponse>(r->body);
  ASSERT_TRUE(reply) << r->body;
  EXPECT_EQ(reply->Message, std::string(2000, 'x'));
}

// Takes each connection and drops it at once, noting when it came.
Task<bool> dropEach(platform::TcpListener& l, std::vector<std::chrono::steady_clock::time_point>& when) {
  // Ends only when accept fails, which the test brings about by closing the listener.
  for (;;) {
    auto s = co_await l.accept();
    if (!s) co_return true;
    when.push_back(std::chrono::steady_clock::now());
    (*s)->close();
  }
}

// A server that takes each connection and drops it: three tries, 0.5 s and
// 1 s apart, then the error and a rebuilt transport (with its 5 s limit).
TEST_F(ControlTransport, ThreeTriesThenTheError) {
  std::vector<std::chrono::steady_clock::time_point> tries;
  // Starts as an error, so if the coroutine returns early the checks below report "not run".
  platform::Result<ClientResponse> result = platform::fail("not run");
  baseHttpClient c(true, true);  // the DNS-over-HTTPS client starts without a limit
  loop.run([&]() -> Task<void> {
    auto l = std::move(*platform::listenTcp(loop.executor(), "127.0.0.1:0"));
    c.baseURI = "https://" + l->address();
    CO_ASSERT_TRUE(c.init());
    EXPECT_EQ(c.httpClient()->options().timeout.count(), 0);
    auto dropper = qrytide::testing::startTask(loop.executor(), dropEach(*l, tries));
    result = co_await c.request("GET", "/api/v1.0/info");
    l->close();
    // The dropper holds references to the listener and to tries, so it must finish before the
    // listener is destroyed at the end of this coroutine.
    co_await dropper->wait();
  }());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("request failed after 3 retries: ")) << result.error().message();
  ASSERT_TRUE(result.error().cause());
  EXPECT_TRUE(result.error().cause()->message().starts_with("Get \"https://127.0.0.1:"))
      << result.error().cause()->message();
  ASSERT_EQ(tries.size(), 3u);
  // Only lower bounds are checked, since a busy machine can stretch the pauses but not shorten
  // them.
  EXPECT_GE(tries[1] - tries[0], 500ms);
  EXPECT_GE(tries[2] - tries[1], 1000ms);
  // The same option read 0 before the request, so the new value is the sign that the transport was
  // rebuilt.
  EXPECT_EQ(c.httpClient()->options().timeout, std::chrono::milliseconds(kExchangeLimit));
}

// With DNS-over-HTTPS the edge server's name is resolved by the resolver, and
// the session cookie outlives a rebuilt transport but not an emptied jar.
TEST_F(ControlTransport, SessionCookieThroughDnsOverHttps) {
  // The key is the queried name and record type: "edge.test 1" answers the query
  // name=edge.test&type=1, an IPv4 address lookup.
  qrytide::testing::FakeDoh fake(R"({"edge.test 1": {"Status": 0, "Answer": [
      {"name": "edge.test.", "type": 1, "TTL": 60, "data": "127.0.0.1"}]}})");
  doh::SetResolver(fake.settings());
  auto c = client(uri("edge.test"), true);
  auto login = loop.run(c->request("POST", "/login"));
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(fake.queries().at(0), "name=edge.test&type=1 accept=application/dns-json");
  ASSERT_TRUE(c->resetTransport());
  EXPECT_EQ(seen(loop.run(c->request("GET", "/api/v1.0/isauth"))).cookie, "session=s1");
  c->emptyCookieJar();
  EXPECT_EQ(seen(loop.run(c->request("GET", "/api/v1.0/isauth"))).cookie, "");
  // The resolver is set outside any client, so it is reset here, before the fake goes out of scope
  // and later tests run.
  doh::SetResolver({});
}

TEST_F(ControlTransport, ProxyVariablesAreHonoured) {
  int proxyPort = qrytide::testing::freePort();
  std::string proxyLog = dir_->path() + "/proxy.log";
  PeerProcess proxy({"/usr/bin/python3", qrytide::testing::sourceDir() + "/tests/support/http_peer.py", "proxy",
                     std::to_string(proxyPort), proxyLog},
                    dir_->path() + "/proxy.out");
  ASSERT_TRUE(qrytide::testing::waitUntil([&] { return qrytide::testing::tcpListening(proxyPort); }));
  ::setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxyPort).c_str(), 1);
  // The proxy reaches the peer; the name never has to resolve here.
  auto c = client(uri("edge.test"));
  // The variable stays set until the request has finished and is removed before the checks, so
  // later tests don't go through this proxy.
  auto r = loop.run(c->request("GET", "/via-proxy"));
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(seen(r).path, "/via-proxy");
  // HTTPS passes a proxy as a CONNECT tunnel, so the proxy logs the host and port while the path
  // is seen by the peer alone.
  EXPECT_NE(qrytide::testing::readFile(proxyLog).find(fmt::format("CONNECT edge.test:{} HTTP/1.1\n", port_)),
            std::string::npos);
}

// Control requests go straight to the server; only dial uses the proxy, with
// credentials only when both user name and password are set.
TEST_F(ControlTransport, SocksServesDialOnly) {
  qrytide::testing::Dante dante(true);
  struct Case {
    std::string user, pass, error;
  };
  // The second case has a password but no user name, so no credentials are offered and the server,
  // which wants them, finds no method it can accept.
  const Case cases[] = {
      {qrytide::testing::Dante::kUser, qrytide::testing::Dante::kPassword, ""},
      {"", qrytide::testing::Dante::kPassword, "no acceptable authentication methods"},
  };
  for (const auto& c : cases) {
    baseHttpClient b(false, true);
    b.socksAddr = dante.address();
    b.socksUser = c.user;
    b.socksPass = c.pass;
    b.baseURI = uri();
    ASSERT_TRUE(b.init());
    loop.run([&]() -> Task<void> {
      auto l = std::move(*platform::listenTcp(loop.executor(), "127.0.0.1:0"));
      // Accepting starts before the dial, so the listener is ready when the proxy connects to it.
      auto accepted = qrytide::testing::startTask(loop.executor(), l->accept());
      auto conn = co_await b.dial("tcp", l->address());
      if (c.error.empty()) {
        EXPECT_TRUE(conn) << conn.error().message();
        auto s = co_await accepted->wait();
        EXPECT_TRUE(s);
      } else {
        CO_ASSERT_TRUE(!conn);
        EXPECT_TRUE(conn.error().message().ends_with(c.error)) << conn.error().message();
        // The refused dial never reaches the listener, so accept would wait forever; closing the
        // listener ends it.
        l->close();
        co_await accepted->wait();
      }
    }());
    // Also run after the refused dial: if control requests used the SOCKS server, the second case
    // would fail here.
    EXPECT_EQ(seen(loop.run(b.request("GET", "/direct"))).path, "/direct");
  }
}

}  // namespace
}  // namespace qrytide::wirlet
