#include "platform/allocator_trim.h"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <vector>

namespace qrytide::platform {

namespace {
// A page the allocator keeps costs a small device as much as one in use;
// giving pages back this often costs a busy process a few page faults a second
// at most.
constexpr auto kTrimPeriod = std::chrono::seconds(15);
constexpr std::size_t kTrimSlack = 256 * 1024;

std::mutex& releasesMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& releases() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

void runReleases() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(releasesMutex());
    steps = releases();
  }
  for (auto& step : steps) step();
}
}  // namespace

void beforeAllocatorTrim(std::function<void()> release) {
  std::lock_guard lock(releasesMutex());
  releases().push_back(std::move(release));
}

void trimAllocatorPeriodically(Executor ex) {
  spawn(
      ex,
      []() -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(kTrimPeriod);
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          runReleases();
          // Off the loop: the allocator's locks are held while it walks every arena.
          (void)co_await offload([] {
            if (mallinfo2().fordblks >= kTrimSlack) malloc_trim(0);
          });
        }
      }(),
      "allocator trim");
}

}  // namespace qrytide::platform
