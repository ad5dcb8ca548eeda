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
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "platform/tcp.h"

extern char** environ;

namespace {

using namespace qrytide::platform;
using namespace std::chrono_literals;

constexpr auto kRunFor = "5s";
constexpr std::size_t kSmall = 4 << 10;
constexpr std::size_t kBig = 256 << 20;

std::string scratch() {
  static std::string dir = [] {
    std::string pattern = "/tmp/qrytide-bench-XXXXXX";
    std::string d(::mkdtemp(pattern.data()));
    ::chmod(d.c_str(), 0755);  // nginx's worker runs as another user
    return d;
  }();
  return dir;
}

bool onPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// wrk's "Requests/sec" figure for the URL (0 on failure).
double wrk(const std::string& url) {
  std::string out = run(fmt::format("wrk -t2 -c32 -d{} {} 2>&1", kRunFor, url));
  constexpr std::string_view kRate = "Requests/sec:";
  auto at = out.find(kRate);
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos) {
    std::fputs(out.c_str(), stderr);
    return 0;
  }
  return std::strtod(out.c_str() + at + kRate.size(), nullptr);
}

// MB/s (10^6 bytes) of one download of the URL; 0 unless every byte came.
double download(const std::string& url) {
  std::string out = run(fmt::format("curl -s -o /dev/null -w '%{{size_download}} %{{speed_download}}' {}", url));
  double size = 0, speed = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &size, &speed) != 2 || size != static_cast<double>(kBig)) {
    std::fprintf(stderr, "curl: %s\n", out.c_str());
    return 0;
  }
  return speed / 1e6;
}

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

int freePort() {
  Loop loop;
  auto l = listenTcp(loop.executor(), "127.0.0.1:0");
  return l ? (*l)->port() : 0;
}

bool waitForPort(int port) {
  for (int i = 0; i < 250; ++i) {
    if (std::system(fmt::format("ss -ltn | grep -q '127.0.0.1:{} '", port).c_str()) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// nginx with one worker serving the folder.
struct Nginx {
  pid_t pid = -1;
  Nginx(int port, const std::string& root) {
    std::string dir = scratch() + "/nginx";
    std::system(("mkdir -p " + dir + "/tmp").c_str());
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off; sendfile off; default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
        "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; }} }}\n",
        dir, port, root);
    std::vector<std::string> args = {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf",
                                     "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Nginx() {
    if (pid <= 0) return;
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Figures {
  double rps = 0;
  double mbps = 0;
};

Figures measure(int port) {
  Figures f;
  f.rps = wrk(fmt::format("http://127.0.0.1:{}/small.bin", port));
  f.mbps = download(fmt::format("http://127.0.0.1:{}/big.bin", port));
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
      Loop loop;
      loop.start();
      auto server = http::Server::make(loop.executor(), http::fileServer(http::Dir(root)));
      auto listener = listenTcp(loop.executor(), "127.0.0.1:0");
      if (!listener) {
        state.SkipWithError(listener.error().message().c_str());
        return;
      }
      std::shared_ptr<TcpListener> l = std::move(*listener);
      int port = l->port();
      spawn(loop.executor(), server->serve(l), "bench server");
      ours = measure(port);
      loop.run([](std::shared_ptr<http::Server> s) -> Task<void> {
        s->close();
        co_return;
      }(server));
      loop.stop();
    }
    {
      int port = freePort();
      Nginx nginx(port, root);
      if (nginx.pid > 0 && waitForPort(port)) theirs = measure(port);
    }
    state.counters["ours_4k_rps"] = ours.rps;
    state.counters["nginx_4k_rps"] = theirs.rps;
    state.counters["ratio_4k"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    state.counters["ours_256m_MBps"] = ours.mbps;
    state.counters["nginx_256m_MBps"] = theirs.mbps;
    state.counters["ratio_256m"] = theirs.mbps > 0 ? ours.mbps / theirs.mbps : 0;
  }
}
BENCHMARK(BM_FileServerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
