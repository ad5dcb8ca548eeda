// Small helpers for tests that drive coroutines on a Loop.
//
//   co_await yieldLoop(10);            // lets other tasks on the loop run
//   co_await sleepFor(20ms);           // a real wait on the loop
//   auto t = startTask(ex, task());    // runs a task beside the caller;
//   ... t->done ... co_await t->wait() // poll it or wait for its value
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/loop.h"

// ASSERT_TRUE for coroutines returning Task<void> (gtest's return does not compile there).
#define CO_ASSERT_TRUE(cond)                                  \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "expected true: " #cond;               \
      co_return;                                              \
    }                                                         \
  } while (0)

namespace qrytide::testing {

namespace asio = boost::asio;

inline platform::Task<void> yieldLoop(int times = 1) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

inline platform::Task<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A task running beside the test's own coroutine; `value` is set when it ends.
template <class T>
struct Started {
  std::optional<T> value;
  bool done() const { return value.has_value(); }
  // Waits (polling the loop) until the task has ended, then returns its
  // value; after 30 s it throws, so a broken test fails instead of hanging.
  platform::Task<T> wait() {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!value) {
      if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("task did not end within 30 s");
      co_await sleepFor(std::chrono::milliseconds(1));
    }
    co_return *value;
  }
};

template <class T>
std::shared_ptr<Started<T>> startTask(platform::Executor ex, platform::Task<T> task) {
  auto s = std::make_shared<Started<T>>();
  asio::co_spawn(ex, std::move(task), [s](std::exception_ptr ep, T v) {
    if (ep) std::rethrow_exception(ep);
    s->value.emplace(std::move(v));
  });
  return s;
}

}  // namespace qrytide::testing
