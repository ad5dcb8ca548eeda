// Driving coroutines from tests.
//
// On a private io_context in the calling thread (no loop thread, so no races
// and no sleeps):
//
//   int n = runLoop(makeTask());            // run until that task ends
//
//   TestLoop loop;                          // or step by step:
//   auto a = loop.start(reader(q));         //   spawn, not yet run
//   loop.settle();                          //   run every ready handler
//   EXPECT_FALSE(a.done());
//   q.tryPush(1); loop.settle();
//   EXPECT_EQ(a.value(), 1);
//   clock.advance(30s); loop.settle();      //   FakeClock sleeps wake here
//
// run() and runLoop() throw std::runtime_error when the loop runs out of work
// before the task ends (every task waits on something nobody will raise).
// Tasks still parked when the TestLoop goes away are destroyed with its
// io_context, so LeakSanitizer reports any wait that keeps a cycle alive.
//
// Inside a coroutine on a loop:
//
//   co_await yieldLoop(10);            // lets other tasks on the loop run
//   co_await sleepFor(20ms);           // a real wait on the loop
//   auto t = startTask(ex, task());    // runs a task beside the caller;
//   ... t->done ... co_await t->wait() // poll it or wait for its value
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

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

// Spawns the task on ex and calls done with its exception (null when it ended
// normally). Compiled once, in async.cpp: tasks of every type are spawned
// through it (platform::detail::storeValue keeps their values).
void spawnTask(platform::Executor ex, platform::Task<void> task, std::function<void(std::exception_ptr)> done);

// The outcome of a task started on a TestLoop.
template <class T>
class Spawned {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  bool done() const { return state_->done; }
  // The task's value (rethrowing its exception); the task must have ended.
  Value& value() {
    if (!state_->done) throw std::logic_error("task has not ended");
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

 private:
  friend class TestLoop;
  struct State {
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class TestLoop {
 public:
  asio::io_context& context() { return ctx_; }
  platform::Executor executor() { return ctx_.get_executor(); }

  // Spawns the task; it runs when the loop next runs handlers.
  template <class T>
  Spawned<T> start(platform::Task<T> task) {
    Spawned<T> s;
    auto state = s.state_;
    platform::Task<void> body;
    if constexpr (std::is_void_v<T>) {
      body = std::move(task);
    } else {
      body = platform::detail::storeValue(std::move(task), &state->value);
    }
    spawnTask(ctx_.get_executor(), std::move(body), [state](std::exception_ptr ep) {
      state->done = true;
      state->error = ep;
      if constexpr (std::is_void_v<T>) {
        if (!ep) state->value.emplace();
      }
    });
    return s;
  }

  // Runs handlers until none is ready (timers not yet due are left waiting).
  void settle() {
    ctx_.restart();
    ctx_.poll();
  }

  // Runs the loop until the task ends and returns its value.
  template <class T>
  T run(platform::Task<T> task) {
    auto s = start(std::move(task));
    ctx_.restart();
    while (!s.done() && ctx_.run_one() != 0) {
    }
    if (!s.done()) throw std::runtime_error("task did not complete: every task is waiting");
    if constexpr (std::is_void_v<T>) {
      s.value();
    } else {
      return std::move(s.value());
    }
  }

 private:
  asio::io_context ctx_;
};

// Runs the task on a fresh io_context in this thread until it ends.
template <class T>
T runLoop(platform::Task<T> task) {
  TestLoop loop;
  return loop.run(std::move(task));
}

// The helpers below that wait are compiled once, in async.cpp: a coroutine
// defined in a header gets a frame type in every file that includes it, whose
// fields are named after that file's temporaries, and link-time optimisation
// reports the copies as different definitions of one type.
platform::Task<void> yieldLoop(int times = 1);

platform::Task<void> sleepFor(std::chrono::steady_clock::duration d);

// Waits (polling the loop every millisecond, up to `limit` of real time)
// until cond holds; returns whether it does.
//   CO_ASSERT_TRUE(co_await until([&] { return pool->PoolSize() == 2; }));
platform::Task<bool> until(std::function<bool()> cond,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(20));

namespace detail {
// Polls the loop every millisecond until ended() holds; after 30 s it throws.
platform::Task<void> pollUntil(std::function<bool()> ended);
}  // namespace detail

// A task running beside the test's own coroutine; `value` is set when it ends.
template <class T>
struct Started {
  std::optional<T> value;
  bool done() const { return value.has_value(); }
  // Waits (polling the loop) until the task has ended, then returns its
  // value; after 30 s it throws, so a broken test fails instead of hanging.
  platform::Task<T> wait() {
    return platform::detail::thenValue(detail::pollUntil([this] { return value.has_value(); }), &value);
  }
};

template <class T>
std::shared_ptr<Started<T>> startTask(platform::Executor ex, platform::Task<T> task) {
  auto s = std::make_shared<Started<T>>();
  spawnTask(ex, platform::detail::storeValue(std::move(task), &s->value), [s](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  return s;
}

}  // namespace qrytide::testing
