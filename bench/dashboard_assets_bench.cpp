// The dashboard's style sheet as browsers fetch it: requests per second of
// /css/bulma.min.css with "Accept-Encoding: gzip", from the embedded-file
// server on one loop thread and from nginx (one worker, `gzip_static on`)
// serving the same gzip bytes beside the file, both on loopback under `wrk`
// (keep-alive, 32 connections). One run of each; the counters are the figures
// and their ratio (ours / nginx).
//
//   NINJA_TARGETS=dashboard_assets_bench scripts/build release && build/release/bench/dashboard_assets_bench
//
// Needs `wrk`, `curl` and `nginx` on PATH (nginx-light); skipped without them.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_tools.h"
#include "modules/dashboard/assets.h"
#include "modules/dashboard/templates.h"

namespace {

using namespace qrytide::platform;
using namespace qrytide::bench;

constexpr auto kRunFor = "5s";
constexpr std::string_view kPath = "/css/bulma.min.css";
constexpr std::string_view kGzip = "-H 'Accept-Encoding: gzip'";

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), 0644);
}

// nginx's folder: the style sheet and, beside it, the same gzip bytes we store.
bool writeNginxRoot(const std::string& root) {
  for (const auto& f : qrytide::dashboard::staticFiles()) {
    if (f.path != "htdocs/css/bulma.min.css") continue;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/css").c_str(), 0755);
    auto plain = contents(f);
    if (!plain) return false;
    writeFile(root + std::string(kPath), *plain);
    writeFile(root + std::string(kPath) + ".gz", f.data);
    return true;
  }
  return false;
}

// wrk's figure, after checking that the reply really is the gzip bytes.
double gzipRate(int port) {
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, kPath);
  std::string head = run(fmt::format("curl -s -o /dev/null -D - {} {}", kGzip, url));
  if (head.find("Content-Encoding: gzip") == std::string::npos) {
    std::fputs(head.c_str(), stderr);
    return 0;
  }
  return wrk(url, kRunFor, kGzip);
}

void BM_DashboardAssetsAgainstNginx(benchmark::State& state) {
  if (!onPath("wrk") || !onPath("nginx") || !onPath("curl")) {
    state.SkipWithError("wrk, curl or nginx not installed");
    return;
  }
  setStdLogSink([](std::string_view) {});
  const std::string root = scratch() + "/assets";
  if (!writeNginxRoot(root)) {
    state.SkipWithError("bulma.min.css is not embedded");
    return;
  }
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    {
      auto dir = qrytide::dashboard::assetsDir();
      if (!dir) {
        state.SkipWithError(dir.error().message().c_str());
        return;
      }
      LoopbackServer served(qrytide::dashboard::assetsHandler(std::move(*dir)));
      if (served.port == 0) {
        state.SkipWithError("no loopback port");
        return;
      }
      ours = gzipRate(served.port);
    }
    {
      int port = freePort();
      Nginx nginx("nginx", 1,
                  fmt::format("gzip_static on; default_type application/octet-stream;\n"
                              "  types {{ text/css css; }}\n"
                              "  server {{ listen 127.0.0.1:{}; root {}; }}", port, root));
      if (nginx.pid > 0 && waitForPort(port)) theirs = gzipRate(port);
    }
    state.counters["ours_gzip_rps"] = ours;
    state.counters["nginx_gzip_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  }
}
BENCHMARK(BM_DashboardAssetsAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
