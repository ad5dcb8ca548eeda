/*
 * Starts coroutines on an executor and builds their waits from posts and one-millisecond timers,
 * so other tasks on the loop run in between.
 */
#include "support/async.h"

namespace qrytide::testing {

void spawnTask(platform::Executor ex, platform::Task<void> task, std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(ex, std::move(task), std::move(done));
}

platform::Task<void> yieldLoop(int times) {
  auto ex = co_await asio::this_coro::executor;
  // Each post queues the resumption behind handlers that are already ready; with times at 0 the
  // coroutine never suspends.
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

platform::Task<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

platform::Task<bool> until(std::function<bool()> cond, std::chrono::steady_clock::duration limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < giveUp) co_await sleepFor(std::chrono::milliseconds(1));
  // Asked once more, so a condition that came true during the last sleep counts even past the
  // limit.
  co_return cond();
}

namespace detail {
platform::Task<void> pollUntil(std::function<bool()> ended) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended()) {
    if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("task did not end within 30 s");
    co_await sleepFor(std::chrono::milliseconds(1));
  }
}
}  // namespace detail

}  // namespace qrytide::testing
