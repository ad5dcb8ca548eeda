#include "platform/loop.h"

#include <malloc.h>

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace qrytide::platform {

namespace {
// Streams move their bytes through buffers of 64 to 80 KiB that are made and
// freed all the time. By default glibc hands the top of the heap back to the
// system as soon as 128 KiB of it are free, and the next buffers then fault
// their pages in again: with many busy streams that costs about a tenth of
// the throughput. Up to 16 MiB of free heap is kept instead, and blocks
// below 1 MiB come from the heap rather than from fresh mappings.
[[maybe_unused]] const bool allocatorTuned = [] {
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return true;
}();
}  // namespace

namespace {
std::mutex& poolMutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<asio::thread_pool>& poolSlot() {
  static std::unique_ptr<asio::thread_pool> pool;
  return pool;
}

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
void writeStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
}
std::function<void(std::string_view)>& sinkSlot() {
  static std::function<void(std::string_view)> sink = writeStderr;
  return sink;
}

std::string describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

Loop::Loop() = default;

Loop::~Loop() { stop(); }

void Loop::start() {
  if (thread_.joinable()) return;
  guard_.emplace(ctx_.get_executor());
  ctx_.restart();
  thread_ = std::thread([this] {
    // A handler that throws leaves run(); the loop logs it and goes on, so
    // one fault costs at most the operation it was part of.
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (...) {
        stdLog(fmt::format("loop: a handler failed: {}", describe(std::current_exception())));
      }
    }
  });
  threadId_ = thread_.get_id();
}

void Loop::runTask(Task<void> task) { asio::co_spawn(ctx_, std::move(task), asio::use_future).get(); }

void Loop::stop() {
  guard_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  threadId_ = {};
}

asio::thread_pool& workerPool() {
  std::lock_guard lock(poolMutex());
  auto& pool = poolSlot();
  if (!pool) {
    unsigned n = std::max(4u, std::thread::hardware_concurrency());
    pool = std::make_unique<asio::thread_pool>(n);
  }
  return *pool;
}

void stopWorkerPool() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lock(poolMutex());
    pool = std::move(poolSlot());
  }
  if (pool) pool->join();
}

void setStdLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = sink ? std::move(sink) : std::function<void(std::string_view)>(writeStderr);
}

void stdLog(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  sinkSlot()(line);
}

namespace detail {
void OffloadTracker::begin() {
  std::lock_guard lock(m_);
  ++running_;
}

void OffloadTracker::end() {
  std::lock_guard lock(m_);
  if (--running_ == 0) idle_.notify_all();
}

void OffloadTracker::shutdown() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [this] { return running_ == 0; });
}
}  // namespace detail

void spawn(Executor ex, Task<void> task, std::string name, std::function<void()> onEnd) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name), onEnd = std::move(onEnd)](std::exception_ptr ep) {
    if (ep) stdLog(fmt::format("task {} failed: {}", name, describe(ep)));
    if (onEnd) onEnd();
  });
}

void spawn(Executor ex, Task<Status> task, std::string name, std::function<void()> onEnd) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name), onEnd = std::move(onEnd)](std::exception_ptr ep,
                                                                                         Status st) {
    if (ep) {
      stdLog(fmt::format("task {} failed: {}", name, describe(ep)));
    } else if (!st) {
      stdLog(fmt::format("task {} failed: {}", name, st.error().message()));
    }
    if (onEnd) onEnd();
  });
}

namespace detail {
namespace {

// Frames are kept in size steps of 64 bytes up to 4 KiB, a few of each.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameSteps = 64;
constexpr std::size_t kFramesKept = 16;

struct KeptFrames {
  struct Step {
    void* items[kFramesKept];
    std::size_t n = 0;
  };
  Step steps[kFrameSteps];
  KeptFrames() = default;
  KeptFrames(const KeptFrames&) = delete;
  KeptFrames& operator=(const KeptFrames&) = delete;
  ~KeptFrames();
};

thread_local KeptFrames keptFrames;
// Set once the thread's kept frames are gone: a frame freed later at the
// thread's end goes back to the heap.
thread_local bool keptFramesGone = false;

KeptFrames::~KeptFrames() {
  for (auto& s : steps) {
    while (s.n > 0) ::operator delete(s.items[--s.n]);
  }
  keptFramesGone = true;
}

}  // namespace

void* takeFrame(std::size_t size) {
  const std::size_t step = (size + kFrameStep - 1) / kFrameStep;
  if (step >= kFrameSteps || keptFramesGone) return ::operator new(size);
  auto& s = keptFrames.steps[step];
  if (s.n > 0) return s.items[--s.n];
  return ::operator new(step * kFrameStep);
}

void giveFrame(void* p, std::size_t size) noexcept {
  const std::size_t step = (size + kFrameStep - 1) / kFrameStep;
  if (step < kFrameSteps && !keptFramesGone) {
    auto& s = keptFrames.steps[step];
    if (s.n < kFramesKept) {
      s.items[s.n++] = p;
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace detail

}  // namespace qrytide::platform
