// Throughput of the connection types on one loop thread: the in-memory pipe
// pair, loopback TCP, and TLS over each (the TLS client checks the test CA),
// and TLS over the pipe with one cipher suite each. Every run moves 16 MiB from one end
// to the other in writes of the given size; bytes_per_second is the figure
// to compare (the tunnel's pool is measured against these).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_tls.h"
#include "platform/loop.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "support/tunnel_pair.h"

namespace {

using namespace qrytide::platform;

constexpr std::size_t kPerRun = 16u << 20;

using qrytide::bench::loop;

enum class Kind { pipe, tcp, tlsPipe, tlsTcp };

struct Link {
  StreamPtr writer, reader;
};

Task<Link> makeLink(Kind kind, std::string cipherSuites) {
  if (kind == Kind::tcp || kind == Kind::tlsTcp) {
    // A loopback listener of its own; the TLS one checks a test CA's certificate.
    auto maker = kind == Kind::tcp ? qrytide::testing::tcpLoopback(loop().executor())
                                   : qrytide::testing::tlsLoopback(loop().executor());
    if (!maker) throw std::runtime_error(maker.error().message());
    auto ends = co_await (*maker)();
    if (!ends) throw std::runtime_error(ends.error().message());
    co_return Link{ends->first, ends->second};
  }
  if (kind == Kind::pipe) {
    auto ends = makePipe(loop().executor());
    co_return Link{ends.first, ends.second};
  }
  auto tls = co_await qrytide::bench::tlsOverPipe(std::move(cipherSuites));
  co_return Link{tls.client, tls.server};
}

Task<void> writeAll(StreamPtr s, std::size_t total, std::size_t chunk, Event* done) {
  std::vector<std::byte> buf(chunk, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    Status st = co_await s->write(std::span(buf.data(), std::min(chunk, total - sent)));
    if (!st) throw std::runtime_error(st.error().message());
  }
  done->set();
}

// Moves `total` bytes writer -> reader, writes and reads running together.
Task<void> transfer(Link link, std::size_t total, std::size_t chunk) {
  Event written;
  asio::co_spawn(loop().executor(), writeAll(link.writer, total, chunk, &written), asio::detached);
  std::vector<std::byte> buf(64 * 1024);
  for (std::size_t got = 0; got < total;) {
    auto n = co_await link.reader->read(buf);
    if (!n) throw std::runtime_error(n.error().message());
    got += *n;
  }
  Status st = co_await written.wait();
  (void)st;
}

void run(benchmark::State& state, Kind kind, std::string cipherSuites = "") {
  auto chunk = static_cast<std::size_t>(state.range(0));
  Link link = loop().run(makeLink(kind, std::move(cipherSuites)));
  for (auto _ : state) loop().run(transfer(link, kPerRun, chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRun));
  link.writer->close();
  link.reader->close();
}

void BM_Pipe(benchmark::State& s) { run(s, Kind::pipe); }
void BM_LoopbackTcp(benchmark::State& s) { run(s, Kind::tcp); }
void BM_TlsOverPipe(benchmark::State& s) { run(s, Kind::tlsPipe); }
void BM_TlsOverLoopbackTcp(benchmark::State& s) { run(s, Kind::tlsTcp); }
// One TLS 1.3 suite each: AES-GCM against ChaCha20-Poly1305, which wins on
// processors without AES instructions (the MIPS build offers it first).
void BM_TlsAes128GcmOverPipe(benchmark::State& s) { run(s, Kind::tlsPipe, qrytide::bench::kAes128Gcm); }
void BM_TlsChaCha20OverPipe(benchmark::State& s) { run(s, Kind::tlsPipe, qrytide::bench::kChaCha20); }

// 4044 bytes is one tunnel frame's payload; 16 KiB one full TLS record.
#define SIZES Arg(4044)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Pipe)->SIZES;
BENCHMARK(BM_LoopbackTcp)->SIZES;
BENCHMARK(BM_TlsOverPipe)->SIZES;
BENCHMARK(BM_TlsOverLoopbackTcp)->SIZES;
BENCHMARK(BM_TlsAes128GcmOverPipe)->SIZES;
BENCHMARK(BM_TlsChaCha20OverPipe)->SIZES;

}  // namespace
