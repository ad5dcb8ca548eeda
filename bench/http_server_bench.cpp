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
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/server.h"
#include "platform/tcp.h"

extern char** environ;

namespace {

using namespace qrytide::platform;
using namespace std::chrono_literals;

constexpr std::string_view kReply = "ok\n";
constexpr auto kRunFor = "5s";

std::string scratch() {
  static std::string dir = [] {
    std::string pattern = "/tmp/qrytide-bench-XXXXXX";
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

bool onPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs wrk against the URL and returns its "Requests/sec" figure (0 on failure).
double wrk(const std::string& url) {
  std::string cmd = fmt::format("wrk -t2 -c32 -d{} {} 2>&1", kRunFor, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  constexpr std::string_view kRate = "Requests/sec:";
  auto at = out.find(kRate);
  // Non-2xx replies or socket errors make the figure meaningless.
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos) {
    std::fputs(out.c_str(), stderr);
    return 0;
  }
  return std::strtod(out.c_str() + at + kRate.size(), nullptr);
}

// A port free a moment ago (bound to port 0, then released).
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

// nginx with one worker serving kReply as text/plain on the port.
struct Nginx {
  pid_t pid = -1;
  explicit Nginx(int port) {
    std::string dir = scratch() + "/nginx";
    std::system(("mkdir -p " + dir + "/tmp").c_str());
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
        "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  server {{ listen 127.0.0.1:{1}; location / {{ default_type text/plain; return 200 \"ok\\n\"; }} }} }}\n",
        dir, port);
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

void BM_ServerAgainstNginx(benchmark::State& state) {
  if (!onPath("wrk") || !onPath("nginx")) {
    state.SkipWithError("wrk or nginx not installed");
    return;
  }
  setStdLogSink([](std::string_view) {});
  for (auto _ : state) {
    double ours = 0, theirs = 0;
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
      ours = wrk(fmt::format("http://127.0.0.1:{}/", port));
      loop.run([](std::shared_ptr<http::Server> s) -> Task<void> {
        s->close();
        co_return;
      }(server));
      loop.stop();
    }
    {
      int port = freePort();
      Nginx nginx(port);
      if (nginx.pid > 0 && waitForPort(port)) theirs = wrk(fmt::format("http://127.0.0.1:{}/", port));
    }
    state.counters["engine_rps"] = ours;
    state.counters["nginx_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  }
}
BENCHMARK(BM_ServerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
