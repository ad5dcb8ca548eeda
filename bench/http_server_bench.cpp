// Requests per second of the HTTP server engine on one loop thread against
// nginx with one worker, both serving the same small reply on loopback, each
// loaded by `wrk` with keep-alive and 32 connections. One run of each; the
// counters are the two rates and their ratio (engine / nginx).
//
//   NINJA_TARGETS=http_server_bench scripts/build release && build/release/bench/http_server_bench
//
// Needs `wrk` and `nginx` on PATH (nginx-light); the run is skipped without them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/server.h"
#include "bench_tools.h"
#include "platform/tcp.h"

namespace {

using namespace qrytide::platform;
using namespace qrytide::bench;
using namespace std::chrono_literals;

constexpr std::string_view kReply = "ok\n";
constexpr auto kRunFor = "5s";

void BM_ServerAgainstNginx(benchmark::State& state) {
  if (!onPath("wrk") || !onPath("nginx")) {
    state.SkipWithError("wrk or nginx not installed");
    return;
  }
  setStdLogSink([](std::string_view) {});
  for (auto _ : state) {
    WrkRun ours, theirs;
    {
      Loop loop;
      loop.start();
      auto handler = http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> Task<Status> {
        w.header().set("Content-Type", "text/plain");
        co_return co_await w.write(kReply);
      });
      auto server = http::Server::make(loop.executor(), handler);
      auto listener = listenTcp(loop.executor(), "127.0.0.1:0");
      if (!listener) {
        state.SkipWithError(listener.error().message().c_str());
        return;
      }
      std::shared_ptr<TcpListener> l = std::move(*listener);
      int port = l->port();
      spawn(loop.executor(), server->serve(l), "bench server");
      ours = wrkRun(fmt::format("http://127.0.0.1:{}/", port), kRunFor);
      loop.run([](std::shared_ptr<http::Server> s) -> Task<void> {
        s->close();
        co_return;
      }(server));
      loop.stop();
    }
    {
      int port = freePort();
      Nginx nginx("nginx", 1,
                  fmt::format("server {{ listen 127.0.0.1:{}; location / {{ default_type text/plain; return 200 \"ok\\n\"; }} }}", port));
      if (nginx.pid > 0 && waitForPort(port)) theirs = wrkRun(fmt::format("http://127.0.0.1:{}/", port), kRunFor, "", nginx.cpu());
    }
    state.counters["engine_rps"] = ours.rps;
    state.counters["nginx_rps"] = theirs.rps;
    state.counters["ratio"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    state.counters["engine_cpu_us_per_req"] = ours.cpuUsPerRequest;
    state.counters["nginx_cpu_us_per_req"] = theirs.cpuUsPerRequest;
  }
}
BENCHMARK(BM_ServerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
