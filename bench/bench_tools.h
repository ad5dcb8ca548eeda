// What the benchmarks against real peers share: a scratch folder, the load
// tools (wrk for requests/s, curl for one download's MB/s), free loopback
// ports, nginx run in the foreground on a configuration of the caller's, and
// the fake edge's visitor port.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QRYTIDE_BENCH_CALLGRIND 1
#endif

#include "platform/http/server.h"
#include "platform/loop.h"
#include "platform/tcp.h"
#include "tunnel/pool.h"
#include "tunnel/relay_io.h"

extern char** environ;

namespace qrytide::bench {

// A folder for the run, world-readable (nginx's workers run as another user).
inline std::string scratch() {
  static std::string dir = [] {
    std::string pattern = "/tmp/qrytide-bench-XXXXXX";
    std::string d(::mkdtemp(pattern.data()));
    ::chmod(d.c_str(), 0755);
    return d;
  }();
  // Removed when the benchmark ends (registered after `dir` is made, so run
  // before it is destroyed): the file benches put hundreds of MB in it.
  static const bool removedAtExit = (std::atexit([] {
                                       std::error_code ec;
                                       std::filesystem::remove_all(dir, ec);
                                     }),
                                     true);
  (void)removedAtExit;
  return dir;
}

inline bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The command's standard output.
inline std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// CPU seconds (user and system) this process has used so far, all threads.
inline double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU seconds (user and system) process `root` and its children (nginx's
// workers) have used so far; 0 for one that is gone.
inline double processTreeCpuSeconds(pid_t root) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ..." with utime and stime the 14th and 15th
    // fields; comm may hold spaces, so fields are counted after its ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    std::size_t at = close + 2;
    while (at < stat.size() && f.size() < 13) {
      auto end = stat.find(' ', at);
      if (end == std::string::npos) end = stat.size();
      f.push_back(stat.substr(at, end - at));
      at = end + 1;
    }
    if (f.size() < 13) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid != root && std::atoi(f[1].c_str()) != root) continue;
    total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  }
  return total;
}

// Under callgrind, the instructions of one load run (every thread of this
// process) are dumped apart, named by what ran, and what it did is printed,
// so that instructions per request or per byte can be read off the dumps:
//
//   valgrind --tool=callgrind build/release/bench/http_server_bench
//   callgrind_annotate callgrind.out.<pid>.1
struct CallgrindSpan {
  explicit CallgrindSpan(std::string what) : what_(std::move(what)) {
#ifdef QRYTIDE_BENCH_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
  }
  ~CallgrindSpan() {
#ifdef QRYTIDE_BENCH_CALLGRIND
    if (RUNNING_ON_VALGRIND) {
      CALLGRIND_DUMP_STATS_AT(what_.c_str());
      std::fprintf(stderr, "callgrind dump: %s: %s\n", what_.c_str(), done.c_str());
    }
#endif
  }
  CallgrindSpan(const CallgrindSpan&) = delete;
  CallgrindSpan& operator=(const CallgrindSpan&) = delete;
  std::string done;  // what the run did ("1234 requests")

 private:
  std::string what_;
};

// The run time of each wrk run: QRYTIDE_WRK_DURATION when set (a run under
// callgrind is slow), else what the bench asks for.
inline std::string_view wrkDuration(std::string_view runFor) {
  const char* d = std::getenv("QRYTIDE_WRK_DURATION");
  return d && *d ? std::string_view(d) : runFor;
}

// One wrk run: its "Requests/sec" figure, the requests it completed, and the
// CPU microseconds the server spent per request meanwhile: by default this
// process's (the server under test runs in it; wrk and nginx are other
// processes), or what `cpu` counts (nginx's processes).
using CpuSeconds = std::function<double()>;
struct WrkRun {
  double rps = 0;
  double requests = 0;
  double cpuUsPerRequest = 0;
};

// wrk with keep-alive and 32 connections on the URL, `options` being more of
// wrk's arguments (a header); all zero on failure: non-2xx replies or socket
// errors make the figures meaningless.
inline WrkRun wrkRun(const std::string& url, std::string_view runFor = "5s", std::string_view options = "",
                     const CpuSeconds& cpuSeconds = processCpuSeconds) {
  CallgrindSpan span("wrk " + url);
  const double cpuBefore = cpuSeconds();
  std::string out = run(fmt::format("wrk -t2 -c32 -d{} {} {} 2>&1", wrkDuration(runFor), options, url));
  const double cpu = cpuSeconds() - cpuBefore;
  WrkRun r;
  // "  123456 requests in 5.00s, ..."
  if (auto in = out.find(" requests in "); in != std::string::npos) {
    auto start = out.find_last_not_of("0123456789", in - 1);
    r.requests = std::strtod(out.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
  }
  span.done = fmt::format("{} requests", r.requests);
  constexpr std::string_view kRate = "Requests/sec:";
  auto at = out.find(kRate);
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos) {
    std::fputs(out.c_str(), stderr);
    return {};
  }
  r.rps = std::strtod(out.c_str() + at + kRate.size(), nullptr);
  if (r.requests > 0) r.cpuUsPerRequest = cpu * 1e6 / r.requests;
  return r;
}

// wrkRun's requests per second alone.
inline double wrk(const std::string& url, std::string_view runFor = "5s", std::string_view options = "") {
  return wrkRun(url, runFor, options).rps;
}

// MB/s (10^6 bytes) of one download of the URL with curl; 0 unless exactly
// `size` bytes came.
inline double download(const std::string& url, std::size_t size) {
  CallgrindSpan span("curl " + url);
  span.done = fmt::format("{} bytes", size);
  std::string out = run(fmt::format("curl -sf -o /dev/null -w '%{{size_download}} %{{speed_download}}' {}", url));
  std::size_t got = 0;
  double speed = 0;
  if (std::sscanf(out.c_str(), "%zu %lf", &got, &speed) != 2 || got != size) {
    std::fprintf(stderr, "curl: %s\n", out.c_str());
    return 0;
  }
  return speed / 1e6;
}

// A loopback TCP port free a moment ago.
inline int freePort() {
  platform::Loop loop;
  auto l = platform::listenTcp(loop.executor(), "127.0.0.1:0");
  return l ? (*l)->port() : 0;
}

// Whether something listens on the loopback port within 5 s.
inline bool waitForPort(int port) {
  for (int i = 0; i < 250; ++i) {
    if (std::system(fmt::format("ss -ltn | grep -q '127.0.0.1:{} '", port).c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// nginx in the foreground in scratch()/<name> with `workers` workers; `http`
// is the inside of its http block (settings and server blocks). Stopped
// gracefully on destruction.
struct Nginx {
  pid_t pid = -1;
  Nginx(const std::string& name, int workers, const std::string& http) {
    std::string dir = scratch() + "/" + name;
    std::system(("mkdir -p " + dir + "/tmp").c_str());
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "worker_processes {2}; pid {0}/nginx.pid; error_log {0}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
        "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  {1} }}\n",
        dir, http, workers);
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
  // What its master and workers have used, for wrkRun.
  CpuSeconds cpu() const {
    return [p = pid] { return processTreeCpuSeconds(p); };
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
};

// An HTTP handler served on a loopback port by a loop thread of its own, for
// as long as the object lives.
struct LoopbackServer {
  platform::Loop loop;
  std::shared_ptr<platform::http::Server> server;
  int port = 0;  // 0 when no port could be had

  explicit LoopbackServer(platform::http::HandlerPtr handler) {
    loop.start();
    auto listener = platform::listenTcp(loop.executor(), "127.0.0.1:0");
    if (!listener) return;
    server = platform::http::Server::make(loop.executor(), std::move(handler));
    std::shared_ptr<platform::TcpListener> l = std::move(*listener);
    port = l->port();
    platform::spawn(loop.executor(), server->serve(l), "bench server");
  }
  ~LoopbackServer() {
    if (server) {
      loop.run([](std::shared_ptr<platform::http::Server> s) -> platform::Task<void> {
        s->close();
        co_return;
      }(server));
    }
    loop.stop();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
};

}  // namespace qrytide::bench
