// The static file server on one loop thread against nginx with one worker,
// both serving the same folder on loopback with `sendfile off` for nginx
// (tunnel streams cannot use sendfile, so neither side gets it): requests per
// second of a 4 KiB file under `wrk` (keep-alive, 32 connections) and MB/s of
// one 256 MiB download with `curl`. One run of each; the counters are the
// figures and their ratios (ours / nginx).
//
//   NINJA_TARGETS=file_server_bench scripts/build release && build/release/bench/file_server_bench
//
// Needs `wrk`, `curl` and `nginx` on PATH (nginx-light); skipped without them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/file_server.h"
#include "platform/http/server.h"
#include "bench_tools.h"
#include "platform/tcp.h"

namespace {

using namespace qrytide::platform;
using namespace qrytide::bench;
using namespace std::chrono_literals;

constexpr auto kRunFor = "5s";
constexpr std::size_t kSmall = 4 << 10;
constexpr std::size_t kBig = 256 << 20;

void makeFile(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  ::chmod(path.c_str(), 0644);
}

struct Figures {
  double rps = 0;
  double cpuUsPerRequest = 0;
  double mbps = 0;
  double cpuSecondsPerGB = 0;
};

Figures measure(int port, const CpuSeconds& cpuSeconds) {
  Figures f;
  auto small = wrkRun(fmt::format("http://127.0.0.1:{}/small.bin", port), kRunFor, "", cpuSeconds);
  f.rps = small.rps;
  f.cpuUsPerRequest = small.cpuUsPerRequest;
  const double cpuBefore = cpuSeconds();
  f.mbps = download(fmt::format("http://127.0.0.1:{}/big.bin", port), kBig);
  if (f.mbps > 0) f.cpuSecondsPerGB = (cpuSeconds() - cpuBefore) * 1e9 / static_cast<double>(kBig);
  return f;
}

void BM_FileServerAgainstNginx(benchmark::State& state) {
  if (!onPath("wrk") || !onPath("nginx") || !onPath("curl")) {
    state.SkipWithError("wrk, curl or nginx not installed");
    return;
  }
  setStdLogSink([](std::string_view) {});
  const std::string root = scratch() + "/www";
  ::mkdir(root.c_str(), 0755);
  makeFile(root + "/small.bin", kSmall);
  makeFile(root + "/big.bin", kBig);
  for (auto _ : state) {
    Figures ours, theirs;
    {
      LoopbackServer served(http::fileServer(http::Dir(root)));
      if (served.port == 0) {
        state.SkipWithError("no loopback port");
        return;
      }
      ours = measure(served.port, processCpuSeconds);
    }
    {
      int port = freePort();
      Nginx nginx("nginx", 1,
                  fmt::format("sendfile off; default_type application/octet-stream;\n"
                              "  server {{ listen 127.0.0.1:{}; root {}; }}", port, root));
      if (nginx.pid > 0 && waitForPort(port)) theirs = measure(port, nginx.cpu());
    }
    state.counters["ours_4k_rps"] = ours.rps;
    state.counters["nginx_4k_rps"] = theirs.rps;
    state.counters["ratio_4k"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    state.counters["ours_256m_MBps"] = ours.mbps;
    state.counters["nginx_256m_MBps"] = theirs.mbps;
    state.counters["ratio_256m"] = theirs.mbps > 0 ? ours.mbps / theirs.mbps : 0;
    state.counters["ours_4k_cpu_us_per_req"] = ours.cpuUsPerRequest;
    state.counters["ours_256m_cpu_s_per_GB"] = ours.cpuSecondsPerGB;
    state.counters["nginx_4k_cpu_us_per_req"] = theirs.cpuUsPerRequest;
    state.counters["nginx_256m_cpu_s_per_GB"] = theirs.cpuSecondsPerGB;
  }
}
BENCHMARK(BM_FileServerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
