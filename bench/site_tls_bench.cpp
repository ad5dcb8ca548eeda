// Requests per second to a site whose TLS the client terminates with the
// rule's own key pair: wrk (HTTPS, keep-alive, 32 connections) to the fake
// edge's visitor port, each connection a stream over TLS data channels to the
// session client's pool, routed by the flow table to the site's TLS resolver
// (certificate by SNI), through the relay chain and the reverse proxy to an
// nginx upstream. Beside it nginx with one worker terminating TLS with the
// same certificate and proxying (upstream keep-alive) to the same upstream;
// one run each, with the ratio (site / nginx). The fake edge and the client
// run on a loop thread each, as two processes would.
//
//   NINJA_TARGETS=site_tls_bench scripts/build release && build/release/bench/site_tls_bench
//
// QRYTIDE_BENCH_SNI names the site (default 127.0.0.1, which wrk sends as
// its server name). Needs `wrk` and `nginx` on PATH; skipped without them.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_tools.h"
#include "fakes/edge.h"
#include "modules/resolver/tunnel.h"
#include "platform/tcp.h"
#include "qrytide/config.h"
#include "support/testcerts.h"
#include "tunnel/pool.h"
#include "tunnel/relay_io.h"
#include "wirlet/client/tunnel.h"

namespace {

using namespace qrytide;
using namespace qrytide::bench;
using platform::StreamPtr;
using platform::Task;

constexpr auto kRunFor = "5s";
constexpr int kChannels = 2;

std::string siteName() {
  const char* v = std::getenv("QRYTIDE_BENCH_SNI");
  return v && *v ? v : "127.0.0.1";
}

void BM_KeyPairSiteAgainstNginxTls(benchmark::State& state) {
  if (!onPath("wrk") || !onPath("nginx")) {
    state.SkipWithError("wrk or nginx not installed");
    return;
  }
  platform::setStdLogSink([](std::string_view) {});
  const std::string domain = siteName();
  // The key pair, stored as the management API stores one.
  testing::TestCa ca;
  auto leaf = ca.issue({domain});
  const std::string conf = scratch() + "/conf";
  std::filesystem::create_directories(conf + "/certs/site");
  std::ofstream(conf + "/certs/site/ca.pem") << leaf->certificatePem();
  std::ofstream(conf + "/certs/site/key.pem") << leaf->privateKeyPem();
  std::system(fmt::format("chmod -R a+rX {}", scratch()).c_str());
  DefaultConfig().DirPath = conf;

  const int upstreamPort = freePort();
  Nginx upstream("upstream", 2,
                 fmt::format("server {{ listen 127.0.0.1:{};\n"
                             "  location / {{ default_type text/plain; return 200 \"ok\\n\"; }} }}",
                             upstreamPort));
  if (upstream.pid <= 0 || !waitForPort(upstreamPort)) {
    state.SkipWithError("nginx upstream did not start");
    return;
  }
  auto rule = std::make_shared<wirlet::HttpServiceRule>();
  rule->Domain = domain;
  rule->Destination = "127.0.0.1";
  rule->Port = upstreamPort;
  rule->CA = "certs/site/ca.pem";
  rule->PrivateKey = "certs/site/key.pem";
  const std::uint64_t flow = tunnel::Flow{.Protocol = "tcp", .DestHost = domain, .SrcPort = 443}.ID();

  for (auto _ : state) {
    WrkRun ours, theirs;
    {
      platform::Loop edgeLoop, clientLoop;
      edgeLoop.start();
      clientLoop.start();
      std::shared_ptr<fakes::FakeEdge> edge;
      tunnel::ConnPoolPtr edgePool;
      std::shared_ptr<platform::TcpListener> visitors;
      edgeLoop.run([&]() -> Task<void> {
        auto ex = edgeLoop.executor();
        edge = *fakes::FakeEdge::start(ex, {.tls = true});
        edge->script.poolSize = kChannels;
        edgePool = tunnel::NewConnPool();
        edge->onDataChannel = [&edgePool, ex](StreamPtr ch) {
          platform::spawn(ex, edgePool->Pool(ch, true, false), "edge admit");
        };
        visitors = std::shared_ptr<platform::TcpListener>(std::move(*platform::listenTcp(ex, "127.0.0.1:0")));
        platform::spawn(ex, fakes::serveVisitors(visitors, edgePool, flow), "visitor accept");
        co_return;
      }());
      std::string uri = edgeLoop.run([&]() -> Task<std::string> { co_return edge->uri(); }());

      auto table = std::make_shared<resolver::FlowTable>();
      tunnel::ConnPoolPtr clientPool;
      wirlet::client::TunnelPtr session;
      std::string failed = clientLoop.run([&]() -> Task<std::string> {
        auto routes = std::make_shared<resolver::Tunnel>(clientLoop.executor(), table);
        // Named: g++ 12 destroys a braced temporary inside co_await twice.
        std::vector<PortRule> ports;
        std::vector<HttpRule> https{rule};
        if (auto st = co_await routes->Init(ports, https); !st) co_return st.error().message();
        clientPool = tunnel::NewConnPool(routes);
        std::vector<std::string> uris{uri};
        session = *wirlet::client::newTunnelWithURIs(uris, true, false);
        auto login = co_await session->Auth("tunnel-key", "bench", "linux", "amd64", false, false);
        if (!login.status) co_return login.status.error().message();
        for (int i = 0; i < session->MaxPoolSize; ++i) {
          auto ch = co_await session->PoolConnect();
          if (!ch) co_return ch.error().message();
          co_await clientPool->Pool(*ch, true, true);
        }
        co_return std::string();
      }());
      if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
      }
      ours = wrkRun(fmt::format("https://{}:{}/", domain, visitors->port()), kRunFor);
      clientLoop.run([&]() -> Task<void> {
        co_await clientPool->Release();
        table->releaseFlows();
      }());
      edgeLoop.run([&]() -> Task<void> {
        (void)visitors->close();
        co_await edgePool->Release();
      }());
      clientLoop.stop();
      edgeLoop.stop();
    }
    {
      int port = freePort();
      Nginx proxy("proxy", 1,
                  fmt::format("upstream u {{ server 127.0.0.1:{}; keepalive 32; }}\n"
                              "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}/certs/site/ca.pem;\n"
                              "    ssl_certificate_key {}/certs/site/key.pem;\n"
                              "    location / {{ proxy_pass http://u;\n"
                              "    proxy_http_version 1.1; proxy_set_header Connection \"\"; }} }}",
                              upstreamPort, port, conf, conf));
      if (proxy.pid > 0 && waitForPort(port)) theirs = wrkRun(fmt::format("https://{}:{}/", domain, port), kRunFor, "", proxy.cpu());
    }
    state.counters["site_rps"] = ours.rps;
    state.counters["nginx_tls_proxy_rps"] = theirs.rps;
    state.counters["ratio"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    // Edge and client together: both run in this process.
    state.counters["site_cpu_us_per_req"] = ours.cpuUsPerRequest;
    state.counters["nginx_tls_proxy_cpu_us_per_req"] = theirs.cpuUsPerRequest;
  }
}
BENCHMARK(BM_KeyPairSiteAgainstNginxTls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
