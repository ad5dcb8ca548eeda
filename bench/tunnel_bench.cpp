// Throughput of a whole tunnel: a visitor's TCP connection accepted by the
// fake edge server, carried as a stream over TLS data channels on loopback to
// the session client's pool, and dialled by the port resolver to a local
// upstream. Beside it the same transfer straight to the upstream, and (when
// bench/tunnel_vs_ssh.sh provides one) through an `ssh -R` forward.
//
// The fake edge and the client each run on a loop thread of their own, as two
// processes would; the visitors and the upstream are plain blocking sockets on
// threads of their own, the same for every path, so only the path differs.
// BM_Tunnel runs the edge end of all data channels on one loop;
// BM_TunnelEdgePerChannel gives each channel's edge end a loop of its own (an
// edge of its own, with the client's one pool holding a channel to each), as
// the hosted edge spreads channels over its servers: with one edge loop for
// four channels the fake edge, not the client, is what runs out of CPU first.
// Visitor i connects to edge i modulo the edges.
//
// BM_Start is the same transfer through the built program: `qrytide start`
// on a self-hosted configuration whose one port rule leads to the upstream,
// logged in to a fake edge of its own that grants it the same channels,
// each served on a loop of its own.
//
// BM_Start and BM_SshR also report the CPU time (user + system, from
// /proc/PID/stat) that the `qrytide start` process and the `ssh` client
// process spent over their transfers, per GB moved.
//
// Environment: QRYTIDE_BENCH_SINK_PORT fixes the upstream's port (the target
// of the ssh forward), QRYTIDE_BENCH_SSH_PORT names the port sshd forwards,
// QRYTIDE_BENCH_SSH_PID the ssh client's process, QRYTIDE_BENCH_CLI the
// qrytide binary for BM_Start, QRYTIDE_BENCH_MB the megabytes moved per
// iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_tools.h"
#include "fakes/edge.h"
#include "modules/resolver/port.h"
#include "platform/tcp.h"
#include "support/peer_process.h"
#include "tunnel/conn.h"
#include "tunnel/flow.h"
#include "tunnel/pool.h"
#include "tunnel/relay_io.h"
#include "wirlet/client/tunnel.h"

namespace {

namespace platform = qrytide::platform;
namespace tunnel = qrytide::tunnel;
using platform::StreamPtr;
using platform::Task;

constexpr std::size_t kIoSize = 128 * 1024;
constexpr int kChannels = 4;

int envPort(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

// Bytes per iteration, split evenly over the streams: QRYTIDE_BENCH_MB, else 256 MiB.
const std::size_t kBytesPerIteration = [] {
  int mb = envPort("QRYTIDE_BENCH_MB");
  return static_cast<std::size_t>(mb > 0 ? mb : 256) * 1024 * 1024;
}();

// Upstream: accepts on a loopback port and reads every connection to its end,
// counting the connections that have ended.
class Sink {
 public:
  explicit Sink(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }
  void reset() {
    std::lock_guard lock(mu_);
    ended_ = 0;
    bytes_ = 0;
  }
  // Waits until n connections have ended and `bytes` have arrived (a stray
  // connection, such as the script's probe of the ssh forward, may end in
  // between), or for a minute at most; the bytes that arrived.
  std::size_t waitEnded(int n, std::size_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return ended_ >= n && bytes_ >= bytes; });
    return bytes_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([this, c] {
        std::vector<char> buf(kIoSize);
        std::size_t got = 0;
        for (;;) {
          auto n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        ::close(c);
        std::lock_guard lock(mu_);
        bytes_ += got;
        ++ended_;
        cv_.notify_all();
      }).detach();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  std::size_t bytes_ = 0;
};

// Made once and never destroyed: its threads outlive the benchmarks.
Sink& sink() {
  static Sink* s = new Sink(envPort("QRYTIDE_BENCH_SINK_PORT"));
  return *s;
}

// Visitors: n connections at once, visitor i to ports[i % ports.size()],
// each sending its share and then half-closing. Returns the bytes the
// upstream received.
std::size_t transfer(const std::vector<int>& ports, int n) {
  sink().reset();
  const std::size_t each = kBytesPerIteration / static_cast<std::size_t>(n);
  std::vector<std::thread> visitors;
  for (int i = 0; i < n; ++i) {
    visitors.emplace_back([port = ports[static_cast<std::size_t>(i) % ports.size()], each] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("visitor connect");
        std::exit(1);
      }
      static const std::vector<char> payload(kIoSize, 'z');
      for (std::size_t done = 0; done < each;) {
        auto w = ::send(fd, payload.data(), std::min(kIoSize, each - done), MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
    });
  }
  std::size_t got = sink().waitEnded(n, each * static_cast<std::size_t>(n));
  for (auto& t : visitors) t.join();
  return got;
}

// One fake edge on its own loop, with a visitor port whose connections
// become streams of the flow over the channels its pool was granted. Given
// shards without an edge, the edge serves its connections on their loops
// too, and each data channel joins the pool of the shard it came in on.
struct EdgeShard {
  platform::Loop loop;
  std::shared_ptr<qrytide::fakes::FakeEdge> edge;
  tunnel::ConnPoolPtr pool;
  std::shared_ptr<platform::TcpListener> visitors;
  std::string uri;

  EdgeShard(int poolSize, std::uint64_t flow, std::vector<EdgeShard*> spread = {}) {
    start(flow);
    loop.run([this, poolSize, spread]() -> Task<void> {
      auto ex = loop.executor();
      qrytide::fakes::FakeEdge::Options options{.tls = true};
      for (auto* s : spread) options.connectionLoops.push_back(s->loop.executor());
      edge = *qrytide::fakes::FakeEdge::start(ex, options);
      edge->script.poolSize = poolSize;
      // Called on the loop the channel came in on.
      edge->onDataChannel = [this, spread](StreamPtr ch) {
        EdgeShard* home = this;
        for (auto* s : spread)
          if (ch->get_executor() == s->loop.executor()) home = s;
        platform::spawn(home->loop.executor(), home->pool->Pool(ch, true, false), "edge admit");
      };
      co_return;
    }());
    uri = loop.run([this]() -> Task<std::string> { co_return edge->uri(); }());
  }
  // A shard without an edge, whose pool takes the channels an edge hands it.
  explicit EdgeShard(std::uint64_t flow) { start(flow); }

  std::size_t poolSize() {
    return loop.run([this]() -> Task<std::size_t> { co_return pool->PoolSize(); }());
  }

 private:
  void start(std::uint64_t flow) {
    loop.start();
    loop.run([this, flow]() -> Task<void> {
      auto ex = loop.executor();
      pool = tunnel::NewConnPool();
      visitors = std::shared_ptr<platform::TcpListener>(std::move(*platform::listenTcp(ex, "127.0.0.1:0")));
      platform::spawn(ex, qrytide::fakes::serveVisitors(visitors, pool, flow), "visitor accept");
      co_return;
    }());
  }
};

// The edges and the session client (its own loop), whose one pool holds the
// channels granted by every edge and dials the upstream through the port
// resolver.
struct Tunnel {
  std::vector<std::unique_ptr<EdgeShard>> edges;
  platform::Loop clientLoop;
  tunnel::ConnPoolPtr clientPool;
  std::vector<qrytide::wirlet::client::TunnelPtr> sessions;
  std::vector<int> ports;

  explicit Tunnel(int edgeCount) {
    const int upstream = sink().port();
    const std::uint64_t flow = tunnel::Flow{.Protocol = "tcp", .DestHost = "127.0.0.1", .SrcPort = upstream}.ID();
    std::vector<std::string> uris;
    for (int i = 0; i < edgeCount; ++i) {
      edges.push_back(std::make_unique<EdgeShard>(kChannels / edgeCount, flow));
      uris.push_back(edges.back()->uri);
      ports.push_back(edges.back()->visitors->port());
    }
    clientLoop.start();
    clientLoop.run([this, uris, upstream, flow]() -> Task<void> {
      clientPool = tunnel::NewConnPool(qrytide::resolver::newPortResolver(flow, "127.0.0.1", upstream));
      for (const auto& uri : uris) {
        std::vector<std::string> one{uri};
        auto session = *qrytide::wirlet::client::newTunnelWithURIs(one, true, false);
        auto login = co_await session->Auth("tunnel-key", "bench", "linux", "amd64", false, false);
        if (!login.status) throw std::runtime_error(login.status.error().message());
        for (int i = 0; i < session->MaxPoolSize; ++i) {
          auto ch = co_await session->PoolConnect();
          if (!ch) throw std::runtime_error(ch.error().message());
          co_await clientPool->Pool(*ch, true, true);
        }
        sessions.push_back(session);
      }
    }());
  }
};

// Made on first use and never destroyed: the loops run until the process ends.
Tunnel& tunnelPath() {
  static Tunnel* t = new Tunnel(1);
  return *t;
}
Tunnel& tunnelEdgePerChannel() {
  static Tunnel* t = new Tunnel(kChannels);
  return *t;
}

// The program started once for the whole run, killed at exit after its edge's
// loops have stopped (so that nothing runs there while the process ends; with
// the edge gone a graceful shutdown would only wait for its requests).
pid_t gStartedPid = -1;
std::vector<EdgeShard*> gStartedEdge;
void stopStarted() {
  for (auto* e : gStartedEdge) e->loop.stop();
  if (gStartedPid > 0) ::kill(gStartedPid, SIGKILL);
}

// Its edge serves each data channel on a loop of its own, visitor i's stream
// going over channel i modulo the channels, as the hosted edge spreads
// channels over its servers (one edge loop for all four would run out of CPU
// before the program).
struct StartedProgram {
  std::vector<std::unique_ptr<EdgeShard>> spread;
  std::unique_ptr<EdgeShard> edge;
  std::vector<int> ports;
  std::string error;

  StartedProgram() {
    const char* cli = std::getenv("QRYTIDE_BENCH_CLI");
    if (!cli || !*cli) {
      error = "QRYTIDE_BENCH_CLI is not set (bench/tunnel_vs_ssh.sh sets it)";
      return;
    }
    constexpr int kPublicPort = 7001;
    const std::uint64_t flow = tunnel::Flow{.Protocol = "tcp", .SrcPort = kPublicPort}.ID();
    std::vector<EdgeShard*> others;
    for (int i = 1; i < kChannels; ++i) {
      spread.push_back(std::make_unique<EdgeShard>(flow));
      others.push_back(spread.back().get());
    }
    edge = std::make_unique<EdgeShard>(kChannels, flow, others);
    ports.push_back(edge->visitors->port());
    for (auto* s : others) ports.push_back(s->visitors->port());
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qrytide-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) {
      error = "no scratch folder";
      return;
    }
    const std::string home = dir, config = home + "/config.json";
    std::ofstream(config) << R"({"version":"v1.2.0","unmanaged":true,"serverKey":"tunnel-key","serverHost":")"
                          << edge->uri.substr(edge->uri.find("//") + 2) << R"(","ports":[{"port":)" << kPublicPort
                          << R"(,"destination":"127.0.0.1","dstPort":)" << sink().port() << "}]}";
    const std::string apiPort = std::to_string(qrytide::testing::freePort()), homeVar = "HOME=" + home;
    std::vector<std::string> args = {cli, "start", "--config", config, "--tls-insecure", "--api-port", apiPort};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {homeVar, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (home + "/out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    int rc = ::posix_spawn(&gStartedPid, cli, &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
      error = std::string("could not start qrytide: ") + std::strerror(rc);
      return;
    }
    gStartedEdge = others;
    gStartedEdge.push_back(edge.get());
    std::atexit(stopStarted);
    // The pool keeper adds a channel every 5 s up to the grant: one on each loop.
    for (int i = 0; i < 600; ++i) {
      bool all = true;
      for (auto* s : gStartedEdge) all = all && s->poolSize() >= 1;
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "qrytide start did not open its channels within a minute";
  }
};

StartedProgram& startedProgram() {
  static StartedProgram* p = new StartedProgram();
  return *p;
}

// CPU seconds (user + system, all threads) the process has used so far; a
// negative value when it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields that follow start after its ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 (state) to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Moves the iteration's bytes; with a process given, reports the CPU time it
// spent per GB moved as the counter cpu_s_per_GB.
void run(benchmark::State& state, const std::vector<int>& ports, pid_t process = -1) {
  const int streams = static_cast<int>(state.range(0));
  const double cpuBefore = process > 0 ? cpuSeconds(process) : -1;
  for (auto _ : state) {
    std::size_t got = transfer(ports, streams);
    if (got != kBytesPerIteration / static_cast<std::size_t>(streams) * static_cast<std::size_t>(streams)) {
      state.SkipWithError("the upstream received fewer bytes than were sent");
      return;
    }
  }
  const double bytes = static_cast<double>(state.iterations() * kBytesPerIteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (const double cpuAfter = process > 0 ? cpuSeconds(process) : -1; cpuBefore >= 0 && cpuAfter >= 0)
    state.counters["cpu_s_per_GB"] = (cpuAfter - cpuBefore) / (bytes / 1e9);
}

void BM_Direct(benchmark::State& state) { run(state, {sink().port()}); }

void BM_Tunnel(benchmark::State& state) { run(state, tunnelPath().ports); }

void BM_TunnelEdgePerChannel(benchmark::State& state) { run(state, tunnelEdgePerChannel().ports); }

void BM_Start(benchmark::State& state) {
  auto& p = startedProgram();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  run(state, p.ports, gStartedPid);
}

void BM_SshR(benchmark::State& state) {
  const int port = envPort("QRYTIDE_BENCH_SSH_PORT");
  if (port == 0) {
    state.SkipWithError("QRYTIDE_BENCH_SSH_PORT is not set (bench/tunnel_vs_ssh.sh sets it)");
    return;
  }
  run(state, {port}, envPort("QRYTIDE_BENCH_SSH_PID"));
}

BENCHMARK(BM_Direct)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelEdgePerChannel)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshR)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
