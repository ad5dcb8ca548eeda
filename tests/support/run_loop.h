// Driving coroutines from a test, on a private io_context in the calling
// thread (no loop thread, so no races and no sleeps):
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
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "platform/loop.h"

namespace qrytide::test {

using platform::Executor;
using platform::Task;
namespace asio = boost::asio;

// The outcome of a task started on a TestLoop.
template <class T>
class Started {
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
  Executor executor() { return ctx_.get_executor(); }

  // Spawns the task; it runs when the loop next runs handlers.
  template <class T>
  Started<T> start(Task<T> task) {
    Started<T> s;
    auto state = s.state_;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ctx_, std::move(task), [state](std::exception_ptr ep) {
        state->done = true;
        state->error = ep;
        if (!ep) state->value.emplace();
      });
    } else {
      asio::co_spawn(ctx_, std::move(task), [state](std::exception_ptr ep, T v) {
        state->done = true;
        state->error = ep;
        if (!ep) state->value.emplace(std::move(v));
      });
    }
    return s;
  }

  // Runs handlers until none is ready (timers not yet due are left waiting).
  void settle() {
    ctx_.restart();
    ctx_.poll();
  }

  // Runs the loop until the task ends and returns its value.
  template <class T>
  T run(Task<T> task) {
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
T runLoop(Task<T> task) {
  TestLoop loop;
  return loop.run(std::move(task));
}

}  // namespace qrytide::test
