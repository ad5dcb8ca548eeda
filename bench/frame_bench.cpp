// The frame codec and the channel writer. Encode and decode run on a caller's
// buffer per frame, compact and fixed, header-only and full payloads; the
// allocs_per_frame counter must stay 0 (the codec allocates nothing). The
// writer benchmark puts data frames through one MutexConn into a sink stream
// that takes every write at once, from one or several submitting tasks, and
// into TLS over the pipe with one cipher suite each.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "bench_loop.h"
#include "bench_tls.h"
#include "platform/loop.h"
#include "platform/sync.h"
#include "tunnel/frame.h"
#include "tunnel/writer.h"

// Counts every allocation of the process, so a benchmark can report how many
// happened inside its timed loop.
namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qrytide::platform;
using namespace qrytide::tunnel;
namespace asio = boost::asio;

frame sampleFrame(bool compact, std::size_t payload, const std::vector<std::byte>& data) {
  frame f;
  f.ip = 4;
  f.sparse = compact ? kSparseCompact : kSparseFixed;
  f.option = payload ? kOptionData : kOptionClose;
  f.connID = 0x0102030405060708ULL;
  f.flowID = 0x1112131415161718ULL;
  f.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  f.protocol = 0;
  f.dataLen = static_cast<std::uint32_t>(payload);
  f.dataPayload = std::span(data.data(), payload);
  return f;
}

void reportAllocs(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

// range(0): 1 compact, 0 fixed; range(1): payload bytes.
void BM_Encode(benchmark::State& state) {
  const bool compact = state.range(0) != 0;
  const auto payload = static_cast<std::size_t>(state.range(1));
  std::vector<std::byte> data(kMaxPayload, std::byte{0x5a});
  std::vector<std::byte> out(kFixedFrameSize);
  frame f = sampleFrame(compact, payload, data);
  std::size_t bytes = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    auto encoded = f.bytes(out);
    if (!encoded) throw std::runtime_error(encoded.error().message());
    bytes += encoded->size();
    benchmark::DoNotOptimize(encoded->data());
    benchmark::ClobberMemory();
  }
  reportAllocs(state, before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Decode(benchmark::State& state) {
  const bool compact = state.range(0) != 0;
  const auto payload = static_cast<std::size_t>(state.range(1));
  std::vector<std::byte> data(kMaxPayload, std::byte{0x5a});
  std::vector<std::byte> buf(kFixedFrameSize);
  auto encoded = sampleFrame(compact, payload, data).bytes(buf);
  if (!encoded) throw std::runtime_error(encoded.error().message());
  const std::size_t size = encoded->size();
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    frame f;
    Status st = f.shallow_read(buf);
    if (!st) throw std::runtime_error(st.error().message());
    benchmark::DoNotOptimize(f.dataPayload.data());
    benchmark::DoNotOptimize(f.flowID);
  }
  reportAllocs(state, before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Header-only control frames, a small data frame, a full data frame.
#define CODEC_ARGS ArgsProduct({{1, 0}, {0, 64, static_cast<long>(kMaxPayload)}})->ArgNames({"compact", "payload"})
BENCHMARK(BM_Encode)->CODEC_ARGS;
BENCHMARK(BM_Decode)->CODEC_ARGS;

// A channel that takes every write whole, completing it on the next turn of
// the loop like a socket with room in its send buffer.
class SinkStream final : public Stream {
 public:
  explicit SinkStream(Executor ex) : ex_(std::move(ex)) {}
  executor_type get_executor() override { return ex_; }
  Status close() override { return ok(); }
  std::string localAddress() const override { return "sink"; }
  std::string remoteAddress() const override { return "sink"; }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  std::size_t written = 0;

 protected:
  void startRead(asio::mutable_buffer, IoHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(makeErrorCode(StreamErrc::closed), 0); });
  }
  void startWrite(asio::const_buffer buf, IoHandler h) override {
    written += buf.size();
    asio::post(ex_, [h = std::move(h), n = buf.size()]() mutable { std::move(h)(boost::system::error_code(), n); });
  }

 private:
  Executor ex_;
};

using qrytide::bench::loop;

Task<void> submitFrames(MutexConnPtr writer, std::span<const std::byte> bytes, std::size_t count,
                        std::size_t* left, Event* done) {
  for (std::size_t i = 0; i < count; ++i) {
    Written w = co_await writer->writeDataDeadline(bytes, kNoDeadline);
    if (!w.status) throw std::runtime_error(w.status.error().message());
  }
  if (--*left == 0) done->set();
}

// Every submitter sends `perTask` frames; the run ends when all are written.
Task<void> writeFrames(MutexConnPtr writer, std::span<const std::byte> bytes, std::size_t submitters,
                       std::size_t perTask) {
  Event done;
  std::size_t left = submitters;
  auto ex = writer->get_executor();
  for (std::size_t i = 0; i < submitters; ++i)
    asio::co_spawn(ex, submitFrames(writer, bytes, perTask, &left, &done), asio::detached);
  Status st = co_await done.wait();
  (void)st;
}

Task<void> closeWriter(MutexConnPtr writer) {
  Status st = co_await writer->Close();
  (void)st;
}

// range(0): submitting tasks; range(1): payload bytes of each compact frame.
void BM_WriterFramesPerSecond(benchmark::State& state) {
  constexpr std::size_t kFramesPerRun = 20000;
  const auto submitters = static_cast<std::size_t>(state.range(0));
  const auto payload = static_cast<std::size_t>(state.range(1));
  std::vector<std::byte> data(kMaxPayload, std::byte{0x5a});
  std::vector<std::byte> buf(kFixedFrameSize);
  auto encoded = sampleFrame(true, payload, data).bytes(buf);
  if (!encoded) throw std::runtime_error(encoded.error().message());
  auto sink = std::make_shared<SinkStream>(loop().executor());
  auto writer = loop().run([](StreamPtr s) -> Task<MutexConnPtr> { co_return NewMutexConn(std::move(s)); }(sink));
  for (auto _ : state) loop().run(writeFrames(writer, *encoded, submitters, kFramesPerRun / submitters));
  const auto frames = static_cast<int64_t>(state.iterations() * (kFramesPerRun / submitters) * submitters);
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(encoded->size()));
  loop().run(closeWriter(writer));
}
BENCHMARK(BM_WriterFramesPerSecond)
    ->ArgsProduct({{1, 16}, {64, static_cast<long>(kMaxPayload)}})
    ->ArgNames({"submitters", "payload"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

Task<void> drain(StreamPtr s) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return;
  }
}

// Full data frames from one task through TLS over the pipe, the server end
// drained on the same loop; range(0): 0 AES-128-GCM, 1 ChaCha20-Poly1305.
void BM_WriterFramesOverTls(benchmark::State& state) {
  constexpr std::size_t kFramesPerRun = 2000;
  const char* suite = state.range(0) == 0 ? qrytide::bench::kAes128Gcm : qrytide::bench::kChaCha20;
  state.SetLabel(suite);
  std::vector<std::byte> data(kMaxPayload, std::byte{0x5a});
  std::vector<std::byte> buf(kFixedFrameSize);
  auto encoded = sampleFrame(true, kMaxPayload, data).bytes(buf);
  if (!encoded) throw std::runtime_error(encoded.error().message());
  auto tls = loop().run(qrytide::bench::tlsOverPipe(suite));
  asio::co_spawn(loop().executor(), drain(tls.server), asio::detached);
  auto writer =
      loop().run([](StreamPtr s) -> Task<MutexConnPtr> { co_return NewMutexConn(std::move(s)); }(tls.client));
  for (auto _ : state) loop().run(writeFrames(writer, *encoded, 1, kFramesPerRun));
  const auto frames = static_cast<int64_t>(state.iterations() * kFramesPerRun);
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(encoded->size()));
  loop().run(closeWriter(writer));
  tls.server->close();
}
BENCHMARK(BM_WriterFramesOverTls)->Arg(0)->Arg(1)->ArgNames({"chacha20"})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
