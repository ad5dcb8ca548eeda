// Endurance of the service tunnel: a started service Tunnel logged in to the
// fake edge over TLS on loopback with 4 data channels and a port rule to a
// local echo service; the fake edge opens and closes 10 000 streams, 64 at a
// time, each carrying a 16 KiB round trip. Reported: streams per second after
// a 1 000-stream warm-up, and the resident memory (/proc/self/statm) after
// the warm-up and at the end. When bench/service_soak.sh provides an `ssh -R`
// forward to the same echo service, the same round trips as connections
// through it, and the ratio of the two rates.
//
// The fake edge and its visitors run on one loop, the tunnel and the echo
// service on another, as two processes would.
//
// Environment: QRYTIDE_BENCH_ECHO_PORT fixes the echo service's port (the
// target of the ssh forward), QRYTIDE_BENCH_SSH_PORT names the port sshd
// forwards, QRYTIDE_BENCH_STREAMS the number of streams (10 000).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/service/tunnel.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/echo_server.h"
#include "tunnel/flow.h"
#include "wirlet/client/tunnel.h"

namespace {

namespace platform = qrytide::platform;
namespace service = qrytide::service;
using platform::StreamPtr;
using platform::Task;
using namespace std::chrono_literals;

constexpr int kChannels = 4;
constexpr int kConcurrent = 64;
constexpr int kWarmUp = 1000;
constexpr std::size_t kTripBytes = 16 * 1024;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Resident memory once the allocator has handed its free heap back: it keeps
// up to 16 MiB free on purpose (see platform/loop.cpp), which is no growth.
double residentMiB() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One round trip on a fresh connection: 16 KiB out, 16 KiB back, then close.
Task<bool> trip(StreamPtr s, const std::vector<std::byte>& data) {
  auto w = co_await s->write(data);
  std::vector<std::byte> buf(kTripBytes);
  std::size_t got = 0;
  while (w && got < data.size()) {
    auto n = co_await s->read(std::span(buf).first(data.size() - got));
    if (!n) break;
    got += *n;
  }
  (void)s->close();
  co_return got == data.size();
}

// Runs `count` trips, `kConcurrent` at a time, each on a connection `open`
// makes; the number that failed.
Task<int> trips(int count, std::function<Task<platform::Result<StreamPtr>>()> open) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::vector<std::byte> data(kTripBytes, std::byte{0x5a});
  int next = 0, running = 0, failed = 0;
  auto done = std::make_shared<platform::Event>();
  auto worker = [&]() -> Task<void> {
    while (next < count) {
      ++next;
      auto s = co_await open();
      bool ok = false;
      if (s) ok = co_await trip(*s, data);
      if (!ok) ++failed;
    }
    if (--running == 0) done->set();
  };
  for (int i = 0; i < kConcurrent; ++i) {
    ++running;
    platform::spawn(ex, worker(), "soak worker");
  }
  (void)co_await done->wait();
  co_return failed;
}

struct Soak {
  platform::Loop edgeLoop;
  platform::Loop tunnelLoop;
  std::shared_ptr<qrytide::fakes::FakeEdge> edge;
  std::unique_ptr<qrytide::testing::EchoServer> echo;
  qrytide::Configuration config;
  std::shared_ptr<service::Tunnel> tun;
  std::uint64_t flow = 0;

  Soak() {
    edgeLoop.start();
    tunnelLoop.start();
    // Server discovery asks a name server that does not answer, so the
    // client keeps the edge's address.
    qrytide::doh::SetNameServers("127.0.0.1:9");
    service::TLSInsecure = true;
    edgeLoop.run([this]() -> Task<void> {
      edge = *qrytide::fakes::FakeEdge::start(edgeLoop.executor(), {.tls = true, .serverPool = true});
      edge->script.poolSize = kChannels;
      co_return;
    }());
    const std::string edgeAddress = "127.0.0.1:" + std::to_string(edgeLoop.run([this]() -> Task<int> {
      co_return edge->port();
    }()));
    tunnelLoop.run([this, edgeAddress]() -> Task<void> {
      auto ex = tunnelLoop.executor();
      echo = std::make_unique<qrytide::testing::EchoServer>(ex, envInt("QRYTIDE_BENCH_ECHO_PORT", 0));
      const int publicPort = 40000 + echo->port() % 20000;
      flow = qrytide::tunnel::Flow{.Protocol = "tcp", .SrcPort = publicPort}.ID();
      config.ServerHost = edgeAddress;
      config.ServerKey = "tunnel-key";
      config.Ports = {std::make_shared<qrytide::wirlet::PortServiceRule>(qrytide::wirlet::PortServiceRule{
          .Port = publicPort, .Destination = "127.0.0.1", .DstPort = echo->port()})};
      service::TunnelSettings settings;
      settings.keeperTick = 50ms;  // fills the pool in a fraction of a second
      tun = std::make_shared<service::Tunnel>(ex, settings);
      auto initialised = co_await tun->Init(&config);
      if (!initialised) throw std::runtime_error("tunnel init failed");
      tun->Start();
      for (int i = 0; i < 2000 && tun->GetConnPool()->PoolSize() < kChannels; ++i)
        co_await qrytide::testing::sleepFor(5ms);
      if (tun->GetConnPool()->PoolSize() < kChannels) throw std::runtime_error("the pool did not fill");
    }());
    for (int i = 0; i < 2000 && poolSizeAtEdge() < kChannels; ++i) std::this_thread::sleep_for(5ms);
  }

  std::size_t poolSizeAtEdge() {
    return edgeLoop.run([this]() -> Task<std::size_t> { co_return edge->pool->PoolSize(); }());
  }

  // Streams the edge opens through the tunnel.
  int streams(int count) {
    return edgeLoop.run(trips(count, [this]() -> Task<platform::Result<StreamPtr>> {
      co_return edge->openStream(flow);
    }));
  }
};

void BM_ServiceSoak(benchmark::State& state) {
  static Soak* soak = new Soak;  // its loops run until the process ends
  const int total = envInt("QRYTIDE_BENCH_STREAMS", 10'000);
  const int sshPort = envInt("QRYTIDE_BENCH_SSH_PORT", 0);
  for (auto _ : state) {
    int failed = soak->streams(kWarmUp);
    const double warmRss = residentMiB();
    auto t0 = std::chrono::steady_clock::now();
    failed += soak->streams(total - kWarmUp);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double endRss = residentMiB();
    if (failed > 0) {
      state.SkipWithError((std::to_string(failed) + " streams failed").c_str());
      return;
    }
    const double rate = (total - kWarmUp) / seconds;
    state.counters["streams_per_s"] = rate;
    state.counters["rss_warm_MiB"] = warmRss;
    state.counters["rss_end_MiB"] = endRss;
    state.counters["rss_growth_KiB"] = (endRss - warmRss) * 1024;
    if (sshPort != 0) {
      const int sshCount = envInt("QRYTIDE_BENCH_SSH_CONNECTIONS", total - kWarmUp);
      const std::string address = "127.0.0.1:" + std::to_string(sshPort);
      auto s0 = std::chrono::steady_clock::now();
      int sshFailed = soak->edgeLoop.run(trips(sshCount, [address]() -> Task<platform::Result<StreamPtr>> {
        co_return co_await platform::dialTcp(address, 5000ms);
      }));
      const double sshSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
      if (sshFailed > 0) {
        state.SkipWithError((std::to_string(sshFailed) + " ssh -R connections failed").c_str());
        return;
      }
      state.counters["ssh_conns_per_s"] = sshCount / sshSeconds;
      state.counters["tunnel_over_ssh"] = rate / (sshCount / sshSeconds);
    }
  }
}

BENCHMARK(BM_ServiceSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
