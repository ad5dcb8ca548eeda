// Cost of one access.log / trace.log entry against a bare append of the same
// bytes: the stamp, the formatting and the writer's lock are the overhead.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "modules/trace/trace.h"

namespace {

// A scratch folder for the log files; left in the temporary folder.
std::string scratch() {
  static std::string dir = [] {
    std::string pattern = "/tmp/qrytide-bench-XXXXXX";
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

const std::string kFlow = "[http]: 3:203.0.113.9:51234->www.example.com:443";

void BM_RawAppend(benchmark::State& state) {
  int fd = ::open((scratch() + "/raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  const std::string line = "2024/05/01 17:03:09 [203.0.113.9] " + kFlow + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_RawAppend)->Threads(1)->Threads(4);

void BM_AccessLine(benchmark::State& state) {
  if (state.thread_index() == 0) (void)qrytide::trace::Init(scratch(), qrytide::trace::kWarn);
  for (auto _ : state) qrytide::trace::Access("203.0.113.9", kFlow);
}
BENCHMARK(BM_AccessLine)->Threads(1)->Threads(4);

void BM_GatedDebugf(benchmark::State& state) {
  (void)qrytide::trace::Init(scratch(), qrytide::trace::kWarn);
  for (auto _ : state) qrytide::trace::Debugf("flow {} closed", kFlow);
}
BENCHMARK(BM_GatedDebugf);

}  // namespace

namespace {
void BM_Stamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qrytide::trace::detail::stamp());
}
BENCHMARK(BM_Stamp);
}  // namespace
