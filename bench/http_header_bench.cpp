// Cost of a large request header in the HTTP server engine on one loop
// thread: a request just under the 1 MiB header limit made of 100 000
// distinct field names, against the same number of header bytes in a single
// field. Each run serves the request over an in-memory pipe and reads the
// reply. The counter `ratio` (distinct names / one field, by time) stays
// small when adding and finding a field costs about the same however many
// fields there are.
//
//   NINJA_TARGETS=http_header_bench scripts/build release && build/release/bench/http_header_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bench_loop.h"
#include "platform/http/server.h"
#include "platform/pipe.h"

namespace {

using namespace qrytide::platform;
using qrytide::bench::loop;

constexpr int kNames = 100000;

std::string distinctNames() {
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < kNames; ++i) request += fmt::format("k{:05}:\r\n", i);
  return request + "\r\n";
}

std::string oneField(std::size_t size) {
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: ";
  request += std::string(size - request.size() - 4, 'v');
  return request + "\r\n\r\n";
}

// Serves the request once and returns the reply's size.
std::size_t serveOnce(const std::string& request) {
  return loop().run([](std::string raw) -> Task<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto handler = http::handlerFunc([](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
      co_return co_await w.write(std::to_string(r.header.entries().size()));
    });
    auto server = http::Server::make(ex, handler);
    auto [client, serverEnd] = makePipe(ex);
    spawn(ex, server->serveConn(serverEnd), "conn");
    spawn(ex, [](StreamPtr c, std::string raw) -> Task<Status> { co_return co_await c->write(raw); }(client, raw),
          "writer");
    std::size_t got = 0;
    std::byte buf[4096];
    for (;;) {
      auto n = co_await client->read(buf);
      if (!n) break;
      got += *n;
    }
    (void)client->close();
    co_return got;
  }(request));
}

double secondsToServe(const std::string& request) {
  auto start = std::chrono::steady_clock::now();
  if (serveOnce(request) == 0) throw std::runtime_error("no reply");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HeaderOfDistinctNames(benchmark::State& state) {
  const std::string names = distinctNames();
  const std::string single = oneField(names.size());
  double namesTime = 0, singleTime = 0;
  for (auto _ : state) {
    namesTime += secondsToServe(names);
    state.PauseTiming();
    singleTime += secondsToServe(single);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.counters["fields"] = kNames;
  state.counters["ratio"] = singleTime > 0 ? namesTime / singleTime : 0;
}
BENCHMARK(BM_HeaderOfDistinctNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding distinct names to a header map and finding each again.
void BM_HeaderMapAddAndFind(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < state.range(0); ++i) keys.push_back(fmt::format("x-field-{}", i));
  for (auto _ : state) {
    http::Header h;
    for (const auto& k : keys) h.add(k, "v");
    std::size_t found = 0;
    for (const auto& k : keys) found += h.has(k);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HeaderMapAddAndFind)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
