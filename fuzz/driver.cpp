// Runs one fuzz target over inputs, two ways from this one source:
//
//   qrytide_fuzz TARGET FILE|DIR...   replays each file (folders: every file
//                                     in them), as ctest does with the corpus
//   qrytide_fuzz TARGET               built with afl-g++-fast: reads inputs
//                                     from AFL++ in persistent mode
//
// Both runs bound what one input may do: the live heap may grow by at most
// kMemoryLimit over what it held before the input (the process aborts beyond
// it, so an input that decodes into an unbounded record is a finding even
// under AddressSanitizer, whose shadow memory rules out an address-space
// limit), and a replayed input that runs past kReplayHangLimit aborts the
// replay (AFL++ applies its own one-second limit, -t).
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "harness.h"
#include "platform/loop.h"

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

namespace qrytide::fuzz {
namespace {

constexpr std::size_t kMemoryLimit = std::size_t{256} << 20;
constexpr unsigned kReplayHangLimit = 10;  // seconds; generous for loaded machines under the sanitizers

struct Target {
  std::string_view name;
  void (*run)(Input);
};

constexpr Target kTargets[] = {
    {"frames", tunnelFrames},
    {"http_server", httpServer},
    {"http_reply", httpReply},
    {"http_wire", httpWire},
    {"config", configuration},
    {"session_records", sessionRecords},
    {"service_records", serviceRecords},
    {"policy", policyFile},
    {"forms", forms},
    {"cookies", cookies},
    {"urls", urls},
    {"doh", dohAnswers},
    {"dns", dnsMessages},
    {"clienthello", clientHello},
    {"socks", socksReplies},
    {"jose", jose},
    {"acme", acmeDocuments},
    {"pem", pem},
};

// ---------------------------------------------------------------- memory bound

std::atomic<std::size_t> baseline{0};
const char* currentInput = "(input)";

void overLimit(std::size_t live) {
  std::fprintf(stderr, "qrytide_fuzz: %s grew the heap by %zu MiB, past the %zu MiB bound\n", currentInput,
               (live - baseline.load()) >> 20, kMemoryLimit >> 20);
  std::abort();
}

#if defined(__SANITIZE_ADDRESS__)
}  // namespace
}  // namespace qrytide::fuzz
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
namespace qrytide::fuzz {
namespace {

std::size_t liveBytes() { return __sanitizer_get_current_allocated_bytes(); }

// Checked on every allocation of at least a page, so that the check costs
// little and one big allocation is caught at once; small ones add up to the
// next big one or to the check after the input.
void onMalloc(const volatile void*, std::size_t size) {
  if (size < 4096 || baseline.load(std::memory_order_relaxed) == 0) return;
  std::size_t live = liveBytes();
  if (live > baseline.load(std::memory_order_relaxed) + kMemoryLimit) overLimit(live);
}
void onFree(const volatile void*) {}

void installMemoryBound() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
#else
std::size_t liveBytes() { return mallinfo2().uordblks + mallinfo2().hblkhd; }
void installMemoryBound() {}
#endif

void runOne(const Target& t, Input in) {
  baseline = liveBytes();
  t.run(in);
  std::size_t live = liveBytes();
  if (live > baseline + kMemoryLimit) overLimit(live);
  baseline = 0;
}

// ---------------------------------------------------------------- replay

void onHang(int) {
  static const char text[] = "qrytide_fuzz: an input ran past the hang limit: ";
  (void)!write(2, text, sizeof text - 1);
  (void)!write(2, currentInput, std::strlen(currentInput));
  (void)!write(2, "\n", 1);
  std::abort();
}

std::vector<std::filesystem::path> inputFiles(const std::vector<std::string>& args) {
  std::vector<std::filesystem::path> files;
  for (const auto& a : args) {
    if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.emplace_back(a);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

int replay(const Target& t, const std::vector<std::string>& args) {
  auto files = inputFiles(args);
  if (files.empty()) {
    std::fprintf(stderr, "qrytide_fuzz: no inputs in the given paths\n");
    return 1;
  }
  std::signal(SIGALRM, onHang);
  for (const auto& f : files) {
    std::ifstream file(f, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "qrytide_fuzz: cannot read %s\n", f.c_str());
      return 1;
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string name = f.string();
    currentInput = name.c_str();
    alarm(kReplayHangLimit);
    runOne(t, data);
    alarm(0);
  }
  currentInput = "(input)";
  std::printf("%s: %zu inputs replayed\n", std::string(t.name).c_str(), files.size());
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: qrytide_fuzz TARGET [FILE|DIR...]\ntargets:");
  for (const auto& t : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "qrytide_fuzz: %s: %.*s\n", currentInput, static_cast<int>(what.size()), what.data());
  std::abort();
}

void settle(boost::asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) ctx.restart();
}

void start(boost::asio::io_context& ctx, platform::Task<void> task) {
  boost::asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

platform::Task<bool> sendInPieces(platform::StreamPtr to, std::string data, std::size_t piece) {
  for (std::size_t at = 0; at < data.size(); at += piece) {
    if (!co_await to->write(std::string_view(data).substr(at, piece))) co_return false;
  }
  co_return true;
}

platform::Task<void> drain(platform::StreamPtr from) {
  std::byte buf[4096];
  while (co_await from->read(buf)) {
  }
}

platform::Task<std::string> readRest(platform::Stream& from) {
  std::string rest;
  std::byte buf[4096];
  while (auto n = co_await from.read(buf)) rest.append(reinterpret_cast<const char*>(buf), *n);
  co_return rest;
}

std::uint8_t takeByte(Input& in) {
  if (in.empty()) return 0;
  std::uint8_t b = in.front();
  in = in.subspan(1);
  return b;
}

}  // namespace qrytide::fuzz

int main(int argc, char** argv) {
  using namespace qrytide::fuzz;
  if (argc < 2) return usage();
  const Target* target = nullptr;
  for (const auto& t : kTargets) {
    if (t.name == argv[1]) target = &t;
  }
  if (!target) return usage();
  // Transport notices of the parsers under test would only fill the log.
  qrytide::platform::setStdLogSink([](std::string_view) {});
  installMemoryBound();
#ifdef __AFL_FUZZ_TESTCASE_LEN
  if (argc == 2) {
    __AFL_INIT();
    const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
    // Few restarts: a fresh process of this size under ASan takes long to
    // fork on a loaded machine, and that time counts against the input that
    // comes first in it (seen as false hangs at every restart).
    while (__AFL_LOOP(1000000)) {
      runOne(*target, Input(buf, static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN)));
    }
    return 0;
  }
#endif
  if (argc == 2) return usage();
  return replay(*target, std::vector<std::string>(argv + 2, argv + argc));
}
