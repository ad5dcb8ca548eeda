// The inspector under large and many captures: the memory a large text
// answer costs while its response file is written, how long the loop stalls
// while Reset deletes many files, and what many captures keep in memory and
// on disk. Memory is the process's peak resident size (reset before each
// case), so run one case per process for exact figures, and in the sanitizer
// build without its quarantine:
//   ASAN_OPTIONS=quarantine_size_mb=0 inspector_bench --benchmark_filter=BM_LargeTextAnswer
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_memory.h"
#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/loop.h"
#include "qrytide/config.h"
#include "support/async.h"
#include "support/temp_dir.h"

namespace qrytide::bench {
namespace {

namespace fs = std::filesystem;
using namespace qrytide::inspector;
using platform::Task;

double mib(double kib) { return kib / 1024.0; }

std::uintmax_t treeBytes(const std::string& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// A visitor that takes every byte and keeps none.
class Discard final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void writeHeader(int) override {}
  Task<platform::Status> write(std::span<const std::byte>) override { co_return platform::ok(); }
  Task<platform::Status> flush() override { co_return platform::ok(); }

 private:
  platform::http::Header header_;
};

struct Folder {
  testing::TempDir dir;
  Folder() {
    DefaultConfig().DirPath = dir.str();
    (void)Init();
  }
  ~Folder() { Close(); }
};

// One capture through the inspector's chain step: the request file, then an
// answer of `body` written `times` times with the content type given, and
// the capturing writer's close.
Task<void> capture(std::string contentType, const std::string& body, int times) {
  Relay step(nullptr);
  auto session = std::make_shared<relay::Session>(1, "tcp:bench.test:80", "127.0.0.1:1");
  auto req = std::make_shared<platform::http::Request>(
      platform::http::Request::make("GET", "http://bench.test/page").value());
  Discard visitor;
  auto served = co_await step.Serve(session, relay::ResponseWriter::wrap(visitor), req);
  if (served.result != relay::ResponseContinue) co_return;
  served.writer->header().set("Content-Type", contentType);
  for (int i = 0; i < times; ++i) (void)co_await served.writer->write(body);
  (void)co_await served.writer->Close();
}

// A text answer of state.range(0) MiB, of letters or of quotes (each
// escaped to five bytes), stored whole.
void largeTextAnswer(benchmark::State& state, char fill) {
  Folder folder;
  settings().maxStoredBody = std::uint64_t(state.range(0)) << 20;
  const std::string chunk(64 << 10, fill);
  const int chunks = static_cast<int>(state.range(0) * 16);
  for (auto _ : state) {
    resetPeak();
    const long before = procStatusKiB("VmRSS");
    testing::runLoop(capture("text/plain", chunk, chunks));
    state.counters["peak_MiB"] = mib(procStatusKiB("VmHWM") - before);
    state.PauseTiming();
    (void)testing::runLoop(Reset());
    state.ResumeTiming();
  }
  settings() = Settings{};
}
void BM_LargeTextAnswer(benchmark::State& state) { largeTextAnswer(state, 'a'); }
void BM_LargeQuotedTextAnswer(benchmark::State& state) { largeTextAnswer(state, '"'); }
BENCHMARK(BM_LargeTextAnswer)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargeQuotedTextAnswer)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

// While Reset deletes state.range(0) stored files, a capture starts on the
// loop every millisecond (each takes the folders); the longest time the loop
// went without running, and the captures made meanwhile.
void BM_ResetStall(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string response = DefaultConfig().DirPath + "/inspector/response";
    for (long i = 0; i < state.range(0); ++i) std::ofstream(fmt::format("{}/f-{}", response, i)) << "x";
    state.ResumeTiming();
    double stall = 0;
    int during = 0;
    testing::runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      bool done = false;
      auto ticker = testing::startTask(ex, [](bool& done, double& stall, int& during) -> Task<int> {
        auto last = std::chrono::steady_clock::now();
        while (!done) {
          co_await testing::sleepFor(std::chrono::milliseconds(1));
          auto now = std::chrono::steady_clock::now();
          stall = std::max(stall, std::chrono::duration<double, std::milli>(now - last).count());
          last = now;
          (void)folders();
          ++during;
        }
        co_return 0;
      }(done, stall, during));
      co_await testing::yieldLoop(2);
      (void)co_await Reset();
      done = true;
      (void)co_await ticker->wait();
    }());
    state.counters["loop_stall_ms"] = stall;
    state.counters["ticks_during_reset"] = during;
  }
}
BENCHMARK(BM_ResetStall)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);

// state.range(0) small captures in a row: what the list holds afterwards,
// the memory it grew by and the disk its files take.
void BM_ManyCaptures(benchmark::State& state) {
  Folder folder;
  const std::string page(8 << 10, 'p');
  for (auto _ : state) {
    const long before = procStatusKiB("VmRSS");
    testing::runLoop([&]() -> Task<void> {
      for (long i = 0; i < state.range(0); ++i) co_await capture("text/html", page, 1);
    }());
    state.counters["kept"] = static_cast<double>(testing::runLoop(GetRequests()).size());
    state.counters["rss_growth_MiB"] = mib(procStatusKiB("VmRSS") - before);
    state.counters["disk_MiB"] = static_cast<double>(treeBytes(DefaultConfig().DirPath)) / (1 << 20);
    state.PauseTiming();
    (void)testing::runLoop(Reset());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManyCaptures)->Arg(15000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qrytide::bench
