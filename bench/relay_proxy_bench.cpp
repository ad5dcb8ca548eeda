// Requests per second through a rule's relay chain (Forwarder, then
// ReverseProxy) on one loop thread to an nginx upstream (two workers, a small
// reply), against nginx with one worker proxying to the same upstream
// (proxy_pass with upstream keep-alive); each loaded by `wrk` with keep-alive
// and 32 connections, one run. Beside it, MB/s of a 64 MiB download through
// each. Counters: the rates and the ratios (chain / nginx).
//
//   NINJA_TARGETS=relay_proxy_bench scripts/build release && build/release/bench/relay_proxy_bench
//
// Needs `wrk`, `curl` and `nginx` on PATH (nginx-light); the run is skipped without them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "modules/relay/handlers.h"
#include "modules/relay/reverse_proxy.h"
#include "platform/http/server.h"
#include "bench_tools.h"
#include "platform/tcp.h"

namespace {

using namespace qrytide;
using namespace qrytide::platform;
using namespace qrytide::bench;
using namespace std::chrono_literals;

constexpr auto kRunFor = "5s";
constexpr std::size_t kDownload = 64 << 20;

// The rule server in miniature: each request through the chain with one
// relay session per connection.
std::shared_ptr<http::Server> chainServer(Executor ex, std::shared_ptr<relay::Chain> chain) {
  auto sessions = std::make_shared<std::map<std::string, relay::SessionPtr>>();
  auto handler = http::handlerFunc([chain, sessions](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    auto& s = (*sessions)[r.remoteAddr];
    if (!s) s = std::make_shared<relay::Session>(1, "tcp:bench.test:80", r.remoteAddr);
    co_await chain->Serve(s, w, r);
    co_return ok();
  });
  return http::Server::make(ex, handler);
}

void BM_ChainAgainstNginxProxy(benchmark::State& state) {
  if (!onPath("wrk") || !onPath("nginx") || !onPath("curl")) {
    state.SkipWithError("wrk, curl or nginx not installed");
    return;
  }
  setStdLogSink([](std::string_view) {});
  const int upstreamPort = freePort();
  // nginx's workers run as another user: the download must be readable to them.
  std::system(fmt::format("mkdir -p {0}/www && head -c {1} /dev/zero > {0}/www/big.bin && chmod -R a+rX {0}",
                          scratch(), kDownload)
                  .c_str());
  Nginx upstream("upstream", 2,
                 fmt::format("server {{ listen 127.0.0.1:{}; root {}/www;\n"
                             "  location = / {{ default_type text/plain; return 200 \"ok\\n\"; }} }}",
                             upstreamPort, scratch()));
  if (upstream.pid <= 0 || !waitForPort(upstreamPort)) {
    state.SkipWithError("nginx upstream did not start");
    return;
  }
  for (auto _ : state) {
    WrkRun ours, theirs;
    double oursMB = 0, theirsMB = 0;
    {
      Loop loop;
      loop.start();
      auto chain = std::make_shared<relay::Chain>();
      chain->Add(std::make_shared<relay::Forwarder>());
      chain->Add(relay::NewReverseProxy("", "127.0.0.1", upstreamPort, false));
      auto server = chainServer(loop.executor(), chain);
      auto listener = listenTcp(loop.executor(), "127.0.0.1:0");
      if (!listener) {
        state.SkipWithError(listener.error().message().c_str());
        return;
      }
      std::shared_ptr<TcpListener> l = std::move(*listener);
      int port = l->port();
      spawn(loop.executor(), server->serve(l), "bench server");
      ours = wrkRun(fmt::format("http://127.0.0.1:{}/", port), kRunFor);
      oursMB = download(fmt::format("http://127.0.0.1:{}/big.bin", port), kDownload);
      loop.run([](std::shared_ptr<http::Server> s) -> Task<void> {
        s->close();
        co_return;
      }(server));
      loop.stop();
    }
    {
      int port = freePort();
      Nginx proxy("proxy", 1,
                  fmt::format("upstream u {{ server 127.0.0.1:{}; keepalive 32; }}\n"
                              "  server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://u;\n"
                              "    proxy_http_version 1.1; proxy_set_header Connection \"\"; }} }}",
                              upstreamPort, port));
      if (proxy.pid > 0 && waitForPort(port)) {
        theirs = wrkRun(fmt::format("http://127.0.0.1:{}/", port), kRunFor, "", proxy.cpu());
        theirsMB = download(fmt::format("http://127.0.0.1:{}/big.bin", port), kDownload);
      }
    }
    state.counters["chain_rps"] = ours.rps;
    state.counters["nginx_proxy_rps"] = theirs.rps;
    state.counters["ratio"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    state.counters["chain_cpu_us_per_req"] = ours.cpuUsPerRequest;
    state.counters["nginx_proxy_cpu_us_per_req"] = theirs.cpuUsPerRequest;
    state.counters["chain_MBps"] = oursMB;
    state.counters["nginx_proxy_MBps"] = theirsMB;
    state.counters["MBps_ratio"] = theirsMB > 0 ? oursMB / theirsMB : 0;
  }
}
BENCHMARK(BM_ChainAgainstNginxProxy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
