// Throughput of streams carried by two channel pools over TLS on loopback,
// beside plain loopback TCP and TLS over TCP moving the same payload in the
// same writes; and the heap taken by idle streams.
//
// Every benchmark runs its own loop on the benchmark thread: the sender and
// the receiver share it, as the two ends of a tunnel share one process here.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "support/async.h"
#include "platform/pipe.h"
#include "support/tunnel_pair.h"
#include "tunnel/conn.h"

namespace {

namespace platform = qrytide::platform;
namespace test = qrytide::testing;
namespace tunnel = qrytide::tunnel;
using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

constexpr std::size_t kWriteSize = 64 * 1024;
constexpr std::size_t kBytesPerIteration = 64 * 1024 * 1024;

// Counts what every reader has taken; raises `reached` once `target` bytes
// have arrived since the last reset.
struct Sink {
  std::size_t received = 0;
  std::size_t target = 0;
  std::unique_ptr<platform::Event> reached = std::make_unique<platform::Event>();
  void add(std::size_t n) {
    received += n;
    if (received >= target) reached->set();
  }
  void reset(std::size_t bytes) {
    received = 0;
    target = bytes;
    reached = std::make_unique<platform::Event>();
  }
};

Task<void> drain(StreamPtr s, std::shared_ptr<Sink> sink) {
  std::vector<std::byte> buf(kWriteSize);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) break;
    sink->add(*n);
  }
}

Task<Status> send(StreamPtr s, std::size_t bytes) {
  static const std::vector<std::byte> payload(kWriteSize, std::byte{0x5a});
  for (std::size_t done = 0; done < bytes; done += kWriteSize) {
    QRY_CO_CHECK(co_await s->write(std::span(payload).first(std::min(kWriteSize, bytes - done))));
  }
  co_return platform::ok();
}

// Sends `bytes` on each stream at once and waits until the sink has them all.
Task<bool> sendAll(const std::vector<StreamPtr>& streams, std::size_t bytes, Sink& sink) {
  auto ex = co_await boost::asio::this_coro::executor;
  sink.reset(bytes * streams.size());
  for (const StreamPtr& s : streams) platform::spawn(ex, send(s, bytes), "bench sender");
  Status st = co_await sink.reached->wait();
  co_return st.has_value();
}

// The receiving pool hands every stream to a reader feeding the sink.
class SinkResolver final : public tunnel::Resolver {
 public:
  explicit SinkResolver(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t, std::shared_ptr<tunnel::Conn> stream) override {
    auto ex = stream->get_executor();
    platform::spawn(ex, drain(std::move(stream), sink_), "bench reader");
    co_return platform::ok();
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Keeps every stream it is given, so they stay open and idle.
class HoldResolver final : public tunnel::Resolver {
 public:
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t, std::shared_ptr<tunnel::Conn> stream) override {
    held.push_back(std::move(stream));
    if (held.size() == want) all.set();
    co_return platform::ok();
  }
  std::vector<std::shared_ptr<tunnel::Conn>> held;
  std::size_t want = 0;
  platform::Event all;
};

Task<bool> measure(benchmark::State& state, const std::vector<StreamPtr>& senders, Sink& sink) {
  const std::size_t perStream = kBytesPerIteration / senders.size();
  for (auto _ : state) {
    bool ok = co_await sendAll(senders, perStream, sink);
    if (!ok) co_return false;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
  co_return true;
}

// args: streams over one connection each (1 here): plain loopback pairs.
void loopback(benchmark::State& state, bool tls) {
  test::runLoop([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto maker = tls ? test::tlsLoopback(ex) : test::tcpLoopback(ex);
    if (!maker) {
      state.SkipWithError(maker.error().message().c_str());
      co_return;
    }
    auto pair = co_await (*maker)();
    if (!pair) {
      state.SkipWithError(pair.error().message().c_str());
      co_return;
    }
    auto sink = std::make_shared<Sink>();
    platform::spawn(ex, drain(pair->second, sink), "bench reader");
    std::vector<StreamPtr> senders{pair->first};
    bool ok = co_await measure(state, senders, *sink);
    if (!ok) state.SkipWithError("transfer failed");
    (void)pair->first->close();
    (void)pair->second->close();
  }());
}

void BM_LoopbackTcp(benchmark::State& state) { loopback(state, false); }
void BM_LoopbackTls(benchmark::State& state) { loopback(state, true); }

// args: streams, channels. The edge opens the streams and sends; the client
// pool reads them.
void BM_PoolOverTls(benchmark::State& state) {
  const auto streams = static_cast<int>(state.range(0));
  const auto channels = static_cast<int>(state.range(1));
  test::runLoop([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sink = std::make_shared<Sink>();
    test::PoolPairOptions options{.channels = channels, .clientResolver = std::make_shared<SinkResolver>(sink)};
    auto pair = co_await test::PoolPair::overTls(ex, options);
    if (!pair) {
      state.SkipWithError(pair.error().message().c_str());
      co_return;
    }
    std::vector<StreamPtr> senders;
    std::vector<StreamPtr> locals;  // what the client would send back lands here
    for (int i = 0; i < streams; ++i) {
      auto [local, far] = platform::makePipe(ex);
      locals.push_back(far);
      auto s = (*pair)->edge->Relay(static_cast<std::uint64_t>(100 + i), local);
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        co_return;
      }
      senders.push_back(*s);
    }
    bool ok = co_await measure(state, senders, *sink);
    if (!ok) state.SkipWithError("transfer failed");
    co_await (*pair)->release();
  }());
}

// Heap bytes per open, idle stream, both ends counted: the edge opens the
// streams, each sends one byte so the client pool holds its end too.
void BM_IdleStreamMemory(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    test::runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto holder = std::make_shared<HoldResolver>();
      holder->want = streams;
      test::PoolPairOptions options{.channels = 4, .clientResolver = holder};
      auto pair = co_await test::PoolPair::overTls(ex, options);
      if (!pair) {
        state.SkipWithError(pair.error().message().c_str());
        co_return;
      }
      std::vector<tunnel::ConnPtr> opened;
      opened.reserve(streams);
      holder->held.reserve(streams);
      // The local connections stand for the sockets of real streams: made
      // before counting.
      std::vector<std::pair<StreamPtr, StreamPtr>> locals;
      for (std::size_t i = 0; i < streams; ++i) locals.push_back(platform::makePipe(ex));
      const std::size_t before = mallinfo2().uordblks;
      for (std::size_t i = 0; i < streams; ++i) {
        auto s = (*pair)->edge->Relay(1000 + i, locals[i].first);
        if (!s) {
          state.SkipWithError(s.error().message().c_str());
          co_return;
        }
        opened.push_back(*s);
        platform::spawn(ex, send(*s, 1), "bench one byte");
      }
      (void)co_await holder->all.wait();
      const std::size_t after = mallinfo2().uordblks;
      state.counters["bytes_per_stream"] =
          static_cast<double>(after - before) / static_cast<double>(streams);
      for (auto& s : opened) (void)s->close();
      co_await (*pair)->release();
    }());
  }
}

BENCHMARK(BM_LoopbackTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolOverTls)->Args({1, 1})->Args({16, 4})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleStreamMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
