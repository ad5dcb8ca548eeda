// The local management API under hostile clients, served in this process on
// loopback: bodies sent at once, half-open TLS connections, signed-out page
// requests with distinct Host headers, and the owner's first request behind a
// crowd of wrong API keys. Memory is the process's VmHWM ("hwm_mb", which
// only grows: run one benchmark per process with --benchmark_filter); the
// clients are raw connections of this process that hold next to nothing.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "bench_loop.h"
#include "bench_memory.h"
#include "modules/resolver/tunnel.h"
#include "modules/service/api.h"
#include "modules/service/tunnel.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "vemo/password/password.h"
#include "vemo/webapp/webapp.h"

namespace {

namespace p = qrytide::platform;
namespace service = qrytide::service;
namespace password = qrytide::vemo::password;
using p::Task;
using Clock = std::chrono::steady_clock;

double hwmMB() { return qrytide::bench::procStatusKiB("VmHWM") / 1024.0; }

void moreFiles() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The API on 127.0.0.1 with a free port, made once per process.
struct Served {
  qrytide::Configuration config;
  std::shared_ptr<service::Tunnel> tun;
  std::unique_ptr<service::API> api;
  std::string address;
};

Served& served() {
  static Served* s = [] {
    auto* made = new Served;
    made->config.DirPath = "/tmp";
    made->config.Version = "v1.2.0";
    auto ok = qrytide::bench::loop().run([](Served* s) -> Task<bool> {
      auto ex = co_await p::asio::this_coro::executor;
      s->tun = std::make_shared<service::Tunnel>(ex);
      if (!co_await s->tun->Init(&s->config)) co_return false;
      s->api = std::make_unique<service::API>(ex);
      s->api->Tun = s->tun;
      s->api->Address = "127.0.0.1";
      s->api->Port = 0;
      co_return s->api->Init(&s->config) && s->api->Start();
    }(made));
    if (!ok) std::abort();
    made->address = made->api->LocalAddress();
    return made;
  }();
  return *s;
}

template <class F>
auto onLoop(F fn) {
  using T = decltype(fn());
  return qrytide::bench::loop().run([](F& f) -> Task<T> { co_return f(); }(fn));
}

Task<p::Result<p::StreamPtr>> connectTls(std::string address, std::string sni = "") {
  QRY_CO_TRY(auto tcp, co_await p::dialTcp(address, std::chrono::seconds(30)));
  // Named: g++ 12 destroys a temporary inside co_await twice.
  p::TlsClientConfig config{.serverName = sni, .insecure = true};
  QRY_CO_TRY(auto tls, co_await p::tlsClient(tcp, std::move(config)));
  co_return p::StreamPtr(tls);
}

// The status of the next reply on the stream, its Content-Length body skipped
// (0 when the stream ended first).
Task<int> readStatus(p::StreamPtr s) {
  std::string got;
  std::byte buf[4096];
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await s->read(buf);
    if (!n) co_return 0;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  const int status = got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
  std::size_t length = 0;
  if (auto at = got.find("Content-Length: "); at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
  std::size_t have = got.size() - end - 4;
  while (have < length) {
    auto n = co_await s->read(buf);
    if (!n) break;
    have += *n;
  }
  co_return status;
}

// Runs count tasks made by make(i) at once and waits for all of them.
template <class Make>
void together(int count, Make make) {
  qrytide::bench::loop().run([](int count, Make& make) -> Task<void> {
    auto ex = co_await p::asio::this_coro::executor;
    auto left = std::make_shared<int>(count);
    auto all = std::make_shared<p::Event>();
    for (int i = 0; i < count; ++i) {
      p::spawn(ex, make(i), "bench client", [left, all] {
        if (--*left == 0) all->set();
      });
    }
    if (count > 0) (void)co_await all->wait();
  }(count, make));
}

// Parallel rule uploads of 16 MiB each, as curl sends them (asking to
// continue first); arg 1: chunked, without an announced length.
void BM_LargeBodiesAtOnce(benchmark::State& state) {
  moreFiles();
  auto& s = served();
  constexpr int kClients = 20;
  constexpr std::size_t kBody = 16 << 20;
  const bool chunked = state.range(0) == 1;
  std::map<int, int> statuses;
  for (auto _ : state) {
    together(kClients, [&](int) -> Task<void> {
      auto c = co_await connectTls(s.address);
      if (!c) co_return;
      std::string head =
          "POST /api/client/v1.0/traffic/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Expect: 100-continue\r\nConnection: close\r\n";
      head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n") : fmt::format("Content-Length: {}\r\n\r\n", kBody);
      if (!co_await (*c)->write(head)) co_return;
      int status = co_await readStatus(*c);
      if (status == 100) {
        const std::string piece(64 << 10, 'a');
        const std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
        bool sent = true;
        for (std::size_t n = 0; n < kBody && sent; n += piece.size()) {
          auto st = co_await (*c)->write(framed);
          sent = st.has_value();
        }
        if (sent && chunked) (void)co_await (*c)->write(std::string("0\r\n\r\n"));
        status = co_await readStatus(*c);
      }
      ++statuses[status];
      (void)(*c)->close();
    });
  }
  state.counters["hwm_mb"] = hwmMB();
  for (auto [status, n] : statuses) state.counters[fmt::format("status_{}", status)] = n;
}
BENCHMARK(BM_LargeBodiesAtOnce)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Connections that never send their TLS hello, held together for a second;
// "held" is how many the server still had open then.
void BM_HalfOpenConnections(benchmark::State& state) {
  moreFiles();
  auto& s = served();
  constexpr int kConns = 3000;
  std::size_t held = 0;
  for (auto _ : state) {
    qrytide::bench::loop().run([](const std::string& address, std::size_t& held) -> Task<void> {
      std::vector<p::StreamPtr> conns;
      for (int i = 0; i < kConns; ++i) {
        auto c = co_await p::dialTcp(address, std::chrono::seconds(30));
        if (c) conns.push_back(std::move(*c));
      }
      p::asio::steady_timer t(co_await p::asio::this_coro::executor, std::chrono::seconds(1));
      co_await t.async_wait(p::asio::use_awaitable);
      held = served().api->LocalResolver()->server()->connections();
      for (auto& c : conns) (void)c->close();
    }(s.address, held));
  }
  state.counters["hwm_mb"] = hwmMB();
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_HalfOpenConnections)->Unit(benchmark::kMillisecond)->Iterations(1);

// Signed-out page requests without a cookie on kept-alive connections, with a
// dashboard password set: each with its own 4 KB Host (arg 0), or all for the
// server's own address with a 4 KB header beside it (arg 1).
void BM_SignedOutPagesWithDistinctHosts(benchmark::State& state) {
  auto& s = served();
  onLoop([&] {
    auto h = password::Hash("dash", password::kRuleIterations);
    s.config.Auth = qrytide::AuthConfig{.Dashboard = h ? h->text : ""};
    return true;
  });
  constexpr int kConns = 8, kEach = 7500;
  int redirects = 0;
  for (auto _ : state) {
    together(kConns, [&](int c) -> Task<void> {
      auto conn = co_await connectTls(s.address);
      if (!conn) co_return;
      for (int i = 0; i < kEach; ++i) {
        const std::string host = state.range(0) == 0 ? fmt::format("{}-{}.{}", c, i, std::string(4000, 'h')) : "127.0.0.1";
        const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Pad: {}\r\n\r\n", host,
                                                std::string(state.range(0) == 0 ? 0 : 4000, 'p'));
        if (!co_await (*conn)->write(request)) co_return;
        redirects += co_await readStatus(*conn) == 302;
      }
      (void)(*conn)->close();
    });
  }
  state.counters["hwm_mb"] = hwmMB();
  state.counters["redirects"] = redirects;
  state.counters["sessions"] = static_cast<double>(onLoop([] { return qrytide::vemo::webapp::DefaultStore().size(); }));
}
BENCHMARK(BM_SignedOutPagesWithDistinctHosts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// 300 clients send a wrong API key each, at once; 50 ms later the owner sends
// its first request with the right key, again after 50 ms on a 503. arg 1:
// the owner's key was verified before the crowd came.
void BM_OwnerBehindWrongKeys(benchmark::State& state) {
  moreFiles();
  auto& s = served();
  const std::string key = "owner-key";
  onLoop([&] {
    auto h = password::Hash(key, password::kStrongIterations);
    s.config.Auth = qrytide::AuthConfig{.API = h ? h->text : ""};
    return true;
  });
  auto ping = [&](std::string k) -> Task<int> {
    auto c = co_await connectTls(s.address);
    if (!c) co_return 0;
    const std::string req = fmt::format(
        "GET /api/client/v1.0/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\nConnection: close\r\n\r\n", k);
    if (!co_await (*c)->write(req)) co_return 0;
    const int status = co_await readStatus(*c);
    (void)(*c)->close();
    co_return status;
  };
  if (state.range(0) == 1) qrytide::bench::loop().run(ping(key));
  constexpr int kWrong = 300;
  double ownerMs = 0, crowdMs = 0;
  int tries = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    together(kWrong + 1, [&](int i) -> Task<void> {
      if (i < kWrong) {
        (void)co_await ping(fmt::format("wrong-{}", i));
        crowdMs = std::max(crowdMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        co_return;
      }
      auto ex = co_await p::asio::this_coro::executor;
      p::asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(p::asio::use_awaitable);
      const auto sent = Clock::now();
      for (;;) {
        ++tries;
        const int status = co_await ping(key);
        if (status != 503) break;
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(p::asio::use_awaitable);
      }
      ownerMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    });
  }
  state.counters["owner_ms"] = ownerMs;
  state.counters["owner_tries"] = tries;
  state.counters["crowd_ms"] = crowdMs;
}
BENCHMARK(BM_OwnerBehindWrongKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
