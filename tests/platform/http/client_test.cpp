#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <fmt/format.h>

#include "platform/http/url.h"
#include "platform/roots.h"

#include "support/peer_process.h"
#include "support/testdata.h"

namespace qrytide::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::PeerDir;
using testing::PeerProcess;

// One HTTPS test server (certificate for peer.test from a test CA) and one
// CONNECT proxy for the whole suite.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new PeerDir();
    const auto& d = dir_->path();
    dir_->write("ext.cnf", "subjectAltName=DNS:peer.test,DNS:www.example.co.uk\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 30 -subj '/CN=http test CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr"
        " -subj /CN=peer.test 2>/dev/null"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30"
        " -extfile ext.cnf 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string script = qrytide::testing::sourceDir() + "/tests/support/http_peer.py";
    port_ = testing::freePort();
    server_ = new PeerProcess({"/usr/bin/python3", script, "server", std::to_string(port_), d + "/srv.pem",
                               d + "/srv.key"},
                              d + "/server.log");
    proxyPort_ = testing::freePort();
    proxy_ = new PeerProcess({"/usr/bin/python3", script, "proxy", std::to_string(proxyPort_), d + "/proxy.log"},
                             d + "/proxy.err");
    ASSERT_TRUE(testing::waitUntil([] { return testing::tcpListening(port_) && testing::tcpListening(proxyPort_); }));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete proxy_;
    delete dir_;
  }

  static std::string url(std::string_view path) { return fmt::format("https://peer.test:{}{}", port_, path); }
  static ClientOptions options() {
    ClientOptions o;
    o.caFile = dir_->path() + "/ca.pem";
    o.resolve[fmt::format("peer.test:{}", port_)] = {"127.0.0.1"};
    o.resolve[fmt::format("www.example.co.uk:{}", port_)] = {"127.0.0.1"};
    o.proxy = "";
    return o;
  }
  static std::string proxyLog() {
    std::ifstream f(dir_->path() + "/proxy.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  static inline PeerDir* dir_ = nullptr;
  static inline PeerProcess* server_ = nullptr;
  static inline PeerProcess* proxy_ = nullptr;
  static inline int port_ = 0;
  static inline int proxyPort_ = 0;
};

TEST_F(ClientTest, JsonRequestsCarryTheirBodyAndHeadersAlsoWithGet) {
  Client c(options());
  auto r = c.sendJson("GET", url("/echo"), "null\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.get("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "method=GET path=/echo cookie= ct=application/json accept=application/json body=null\n");

  // An error status is a reply, not a failure; no implied content type.
  ClientRequest req{.method = "POST", .url = url("/echo"), .body = "x=1"};
  req.header.set("X-Status", "500");
  auto e = c.send(req);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->body, "method=POST path=/echo cookie= ct= accept= body=x=1");
}

TEST_F(ClientTest, KeepsCookiesPerClientAndSendsThemBack) {
  Client c(options());
  ASSERT_TRUE(c.get(url("/set")));
  EXPECT_EQ(c.cookieHeader(url("/")), "sid=abc123; safe=2");
  EXPECT_EQ(c.cookieHeader(url("/api/x")), "scoped=1; sid=abc123; safe=2");
  EXPECT_EQ(c.cookieHeader(fmt::format("http://peer.test:{}/", port_)), "sid=abc123");  // Secure left out
  EXPECT_EQ(c.cookieHeader("https://other.test/"), "");

  auto r = c.get(url("/echo"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("sid=abc123"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("safe=2"), std::string::npos) << r->body;

  Client other(options());
  EXPECT_NE(other.get(url("/echo"))->body.find("cookie= "), std::string::npos);

  // The jar survives dropping idle connections, and empties on request.
  c.closeIdleConnections();
  EXPECT_EQ(c.cookieHeader(url("/")), "sid=abc123; safe=2");
  c.clearCookies();
  EXPECT_EQ(c.cookieHeader(url("/")), "");
  EXPECT_NE(c.get(url("/echo"))->body.find("cookie= "), std::string::npos);
}

// Domain cookies for a public suffix ("co.uk") would reach every site under
// it; the jar drops them and keeps those for the site's own domain.
TEST_F(ClientTest, CookieJarRefusesCookiesForPublicSuffixes) {
  Client c(options());
  const std::string site = fmt::format("https://www.example.co.uk:{}", port_);
  std::string set = site + "/cookie?";
  for (const char* v : {"suffix=1; Domain=co.uk; Path=/", "dotted=1; Domain=.co.uk; Path=/",
                        "site=1; Domain=example.co.uk; Path=/", "host=1; Path=/"}) {
    set += "v=" + queryEscape(v) + "&";
  }
  auto r = c.get(set);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(c.cookieHeader(site + "/"), "site=1; host=1");
  EXPECT_EQ(c.cookieHeader("https://mail.example.co.uk/"), "site=1");
  EXPECT_EQ(c.cookieHeader("https://other.co.uk/"), "");
}

TEST_F(ClientTest, FollowsRedirectsWithTheRulesOfMethods) {
  Client c(options());
  auto r = c.sendJson("POST", url("/redirect"), "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, url("/echo?from=redirect"));
  EXPECT_EQ(r->body, "method=GET path=/echo?from=redirect cookie= ct= accept=application/json body=");

  auto keep = c.sendJson("POST", url("/redirect307"), "{}");
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->body, "method=POST path=/echo cookie= ct=application/json accept=application/json body={}");

  auto loop = c.get(url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Get \"" + url("/loop") + "\": stopped after 10 redirects");

  auto opts = options();
  opts.maxRedirects = 0;
  Client manual(opts);
  EXPECT_EQ(manual.get(url("/redirect"))->status, 302);
}

// Only http and https are fetched, also where a redirect leads; a password
// in the URL is written as "***" in error texts.
TEST_F(ClientTest, RefusesOtherSchemesAndHidesPasswords) {
  Client c(options());
  const std::string gopher = fmt::format("gopher://127.0.0.1:{}/_raw", port_);
  const std::string withPassword = fmt::format("https://user:s3cret@peer.test:{}/loop", port_);
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file:///etc/hostname", "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {url("/to?u=" + queryEscape("file:///etc/hostname")),
       "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {url("/to?u=" + queryEscape(gopher)), "Get \"" + gopher + "\": unsupported protocol scheme \"gopher\""},
      {withPassword,
       fmt::format("Get \"https://user:***@peer.test:{}/loop\": stopped after 10 redirects", port_)},
      {"http://u:p@127.0.0.1:1/", "Get \"http://u:***@127.0.0.1:1/\": "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto r = c.get(k.url);
    ASSERT_FALSE(r) << r->status << " " << r->body;
    EXPECT_TRUE(r.error().message().starts_with(k.error)) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  }
}

TEST_F(ClientTest, VerifiesCertificatesUnlessInsecure) {
  auto opts = options();
  opts.caFile.clear();
  Client strict(opts);
  auto r = strict.get(url("/echo"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url("/echo") + "\": ")) << r.error().message();

  opts.insecure = true;
  Client loose(opts);
  EXPECT_TRUE(loose.get(url("/echo")));
}

// Without a CA file libcurl's connections use the machine's roots from the
// store the TLS clients share.
TEST_F(ClientTest, VerifiesWithTheSharedStoreOfTheMachinesRoots) {
  // Named before anything reads the trusted roots (a process of its own: tests/own-process.txt).
  setenv(kCertFileEnv, (dir_->path() + "/ca.pem").c_str(), 1);
  auto opts = options();
  opts.caFile.clear();
  auto r = Client(opts).get(url("/echo"));
  EXPECT_TRUE(r) << r.error().message();
  auto store = systemRootStore();
  ASSERT_TRUE(store);
  auto again = Client(opts).get(url("/echo"));
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(*systemRootStore(), *store);
  unsetenv(kCertFileEnv);
}

TEST_F(ClientTest, TimeLimitsEndSlowExchanges) {
  auto opts = options();
  opts.timeout = 300ms;
  Client c(opts);
  auto r = c.get(url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timeout()) << r.error().message();

  // Refused connections fail fast with the address in the text.
  auto refused = Client(options()).get(fmt::format("https://127.0.0.1:{}/", testing::freePort()));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timeout());
}

// A server that takes the TCP connection and never answers the TLS hello
// fails the exchange on the handshake limit, not the connect limit; a slow
// reply after a finished handshake is not cut by it.
TEST_F(ClientTest, TlsHandshakeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // never accepted: the kernel completes the connection
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  auto opts = options();
  opts.connectTimeout = 20s;
  opts.tlsHandshakeTimeout = 300ms;
  Client c(opts);
  const std::string silent = fmt::format("https://127.0.0.1:{}/", ntohs(sa.sin_port));
  auto r = c.get(silent);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + silent + "\": TLS handshake timeout");
  EXPECT_TRUE(r.error().timeout());

  auto slow = c.get(url("/slow"));
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "late");
}

// At most maxIdleConnections stay open for reuse: after three exchanges at
// once, the next three reuse two connections and open one.
TEST_F(ClientTest, IdleConnectionCap) {
  Client probe(options());
  auto accepted = [&probe] {
    auto r = probe.get(url("/conns"));
    return r ? std::stoi(r->body) : -1;
  };
  auto opts = options();
  opts.maxIdleConnections = 2;
  Client c(opts);
  auto threeAtOnce = [&c] {
    std::vector<std::string> bodies(3);
    std::vector<std::thread> threads;
    for (auto& b : bodies) {
      threads.emplace_back([&c, &b] {
        auto r = c.get(url("/gather"));
        b = r ? r->body : r.error().message();
      });
    }
    for (auto& t : threads) t.join();
    return bodies;
  };
  const std::vector<std::string> met(3, "met");
  int before = accepted();
  EXPECT_EQ(threeAtOnce(), met);
  EXPECT_EQ(accepted() - before, 3);
  EXPECT_EQ(threeAtOnce(), met);
  EXPECT_EQ(accepted() - before, 4);
}

// A peer that goes silent mid-exchange, and a reply larger than the caller
// takes, end the exchange without waiting for the whole reply.
TEST_F(ClientTest, StallAndBodyLimits) {
  auto opts = options();
  opts.stallTimeout = 1s;
  auto stalled = Client(opts).get(url("/slow"));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().timeout()) << stalled.error().message();

  opts = options();
  opts.maxBodyBytes = 10;
  auto large = Client(opts).get(url("/echo"));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), fmt::format("Get \"{}\": response body larger than 10 bytes", url("/echo")));
  opts.maxBodyBytes = 1000;
  EXPECT_TRUE(Client(opts).get(url("/echo")));
}

TEST_F(ClientTest, ResolverCallbackChoosesTheAddress) {
  auto opts = options();
  opts.resolve.clear();
  int calls = 0;
  opts.resolver = [&](const std::string& host) -> Result<std::vector<std::string>> {
    ++calls;
    if (host != "peer.test") return fail("no such host");
    return std::vector<std::string>{"127.0.0.1"};
  };
  Client c(opts);
  ASSERT_TRUE(c.get(url("/echo")));
  EXPECT_EQ(calls, 1);
  auto bad = c.get("https://nowhere.test/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Get \"https://nowhere.test/\": no such host");
}

TEST_F(ClientTest, UsesTheProxyOfTheEnvironment) {
  auto opts = options();
  opts.proxy.reset();
  setenv("HTTPS_PROXY", fmt::format("127.0.0.1:{}", proxyPort_).c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  Client c(opts);
  auto r = c.get(url("/echo"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(proxyLog().find(fmt::format("CONNECT peer.test:{} HTTP/1.1", port_)), std::string::npos) << proxyLog();

  EXPECT_EQ(proxyFromEnvironment("https://peer.test/"), fmt::format("http://127.0.0.1:{}", proxyPort_));
  EXPECT_EQ(proxyFromEnvironment("https://127.0.0.1/"), "");
  EXPECT_EQ(proxyFromEnvironment("https://localhost:8443/"), "");
  EXPECT_EQ(proxyFromEnvironment("http://peer.test/"), "");  // only HTTPS_PROXY set
  setenv("NO_PROXY", "example.test, .peer.test", 1);
  EXPECT_EQ(proxyFromEnvironment("https://peer.test/"), "");
  EXPECT_EQ(proxyFromEnvironment("https://a.example.test/"), "");
  EXPECT_NE(proxyFromEnvironment("https://notexample.test/"), "");
  unsetenv("NO_PROXY");
  unsetenv("HTTPS_PROXY");
}

}  // namespace
}  // namespace qrytide::platform::http
