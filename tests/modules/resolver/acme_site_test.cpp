// An ACME site end to end: pebble validates through the tunnel (its HTTP-01
// and TLS-ALPN-01 connections become edge streams of the site's port-80 and
// port-443 flows), the certificate it issues is served to the visitor, and
// the visitor's request reaches nginx.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "modules/resolver/tls.h"
#include "platform/tcp.h"
#include "site_fixture.h"
#include "support/nginx.h"
#include "support/pebble.h"
#include "tunnel/conn.h"
#include "tunnel/pool.h"
#include "tunnel/relay_io.h"

namespace qrytide::resolver {
namespace {

using platform::Task;
using testing::PoolPair;

// Connections to a loopback port, each carried to the client as an edge
// stream of the flow (as the edge server carries a visitor's).
struct EdgeBridge {
  std::shared_ptr<platform::TcpListener> listener;

  static Task<void> serve(std::shared_ptr<platform::TcpListener> l, tunnel::ConnPoolPtr edge, std::uint64_t flow) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      auto stream = edge->Relay(flow, *c);
      if (stream) {
        (void)(*stream)->SetupAddress("127.0.0.1:1");
        platform::spawn(ex, tunnel::RelayConnEx(*c, *stream, true), "bridge copy");
      }
    }
  }
  explicit EdgeBridge(platform::Executor ex) {
    listener = std::shared_ptr<platform::TcpListener>(std::move(*platform::listenTcp(ex, "127.0.0.1:0")));
  }
  void start(platform::Executor ex, tunnel::ConnPoolPtr edge, const tunnel::Flow& flow) {
    platform::spawn(ex, serve(listener, std::move(edge), flow.ID()), "bridge accept");
  }
};

class AcmeSiteTest : public SiteTest {};

TEST_F(AcmeSiteTest, CertificatesAreObtainedThroughTheTunnelAndServed) {
  if (!testing::haveNginx()) GTEST_SKIP() << "nginx with its echo module is not installed";
  testing::Nginx nginx;
  struct Case {
    std::string challenge;
    std::string domain;
  };
  const Case cases[] = {{"http-01", "http01.acme.test"}, {"tls-alpn-01", "alpn.acme.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    acme::ResetForTesting();
    auto rule = siteRule(c.domain,
                         [&](auto& r) { r.UseLetsEnc = true, r.Destination = "127.0.0.1", r.Port = nginx.httpPort(); });
    DefaultConfig().Https = {rule};
    loop.run([](platform::Executor ex, HttpRule rule, std::string challenge) -> Task<void> {
      EdgeBridge http(ex), tls(ex);
      testing::Pebble pebble({.httpPort = http.listener->port(), .tlsPort = tls.listener->port()});
      certloom::Defaults().acme.directories = {pebble.directory()};
      certloom::Defaults().acme.caFile = pebble.caFile();
      certloom::Defaults().acme.challenges = {challenge};
      testing::TempDir roots;
      testing::writeFile(roots.file("root.pem"), pebble.rootPem());

      auto table = std::make_shared<FlowTable>();
      auto tunnel = std::make_shared<Tunnel>(ex, table);
      // Named: g++ 12 destroys a braced temporary inside co_await twice.
      std::vector<PortRule> ports;
      std::vector<HttpRule> https{rule};
      CO_ASSERT_TRUE((co_await tunnel->Init(ports, https)).has_value());
      testing::PoolPairOptions options{.clientResolver = tunnel};
      auto pair = co_await PoolPair::overTls(ex, options);
      CO_ASSERT_TRUE(pair.has_value());
      http.start(ex, (*pair)->edge, tcpFlow(rule->Domain, 80));
      tls.start(ex, (*pair)->edge, tcpFlow(rule->Domain, 443));

      platform::TlsClientConfig client{
          .serverName = rule->Domain, .alpn = {"http/1.1"}, .caFile = roots.file("root.pem")};
      auto reply = co_await testing::fetch(**pair, tcpFlow(rule->Domain, 443), "/hdr", "", client);
      EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300) << reply.body;
      EXPECT_EQ(reply.body, "host=" + rule->Domain + " xff=250.0.0.1\n");

      (void)http.listener->close();
      (void)tls.listener->close();
      co_await (*pair)->release();
      table->releaseFlows();
    }(loop.executor(), rule, c.challenge));
    const std::string log = traceLog();
    EXPECT_NE(log.find("[DEBUG] [tls-acme-clientHello]: server name '" + c.domain + "'\n"), std::string::npos);
    EXPECT_NE(log.find("[DEBUG] [acme]: '" + c.domain + "' GetCertificate() retrieved cert - 'true'\n"),
              std::string::npos);
  }
  // HTTP-01 was answered by the site's chain on its port-80 flow.
  EXPECT_NE(traceLog().find(": [acme-challenger] executed in "), std::string::npos);
}

}  // namespace
}  // namespace qrytide::resolver
