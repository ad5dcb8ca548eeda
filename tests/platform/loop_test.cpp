/*
 * Tests the event loop and the tasks run on it: handing blocking work to another thread, stopping
 * while such work is still going, and logging failures nobody waits for. The tests start a Loop
 * and either call run, which hands back the task's result, or leave detached work on its executor.
 * The logging tests collect lines through a process-wide sink, which they reset before they end.
 */
#include "platform/loop.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace qrytide::platform {
namespace {

TEST(Loop, OffloadReturnsValueAndErrorWithoutThrowing) {
  Loop loop;
  loop.start();
  auto r = loop.run([]() -> Task<std::pair<Result<int>, Status>> {
    auto value = co_await offload([] { return 42; });
    // The exception does not pass through co_await; its what() text becomes the error message of
    // the returned Status.
    auto thrown = co_await offload([]() -> void { throw std::runtime_error("disk full"); });
    co_return std::pair{value, thrown};
  }());
  ASSERT_TRUE(r.first.has_value());
  EXPECT_EQ(*r.first, 42);
  ASSERT_FALSE(r.second.has_value());
  EXPECT_EQ(r.second.error().message(), "disk full");
}

TEST(Loop, OffloadResumesOnTheLoopThread) {
  Loop loop;
  loop.start();
  bool onLoop = loop.run([&]() -> Task<bool> {
    auto worker = co_await offload([&] { return loop.onLoopThread(); });
    EXPECT_FALSE(*worker);
    co_return loop.onLoopThread();
  }());
  EXPECT_TRUE(onLoop);
}

// A worker that finishes after its loop is gone would post into freed memory;
// the loop's destruction waits for it instead.
TEST(Loop, DestroyingALoopWaitsForTheWorkOffloadedFromIt) {
  std::atomic<bool> finished{false};
  {
    Loop loop;
    loop.start();
    // Makes the test wait until the coroutine is running on the loop. Without it, stop() could
    // come before any work was offloaded and the test would prove nothing.
    std::promise<void> started;
    asio::co_spawn(
        loop.executor(),
        [&]() -> Task<void> {
          started.set_value();
          co_await offload([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
          });
          ADD_FAILURE() << "the loop was stopped before the work ended";
        },
        asio::detached);
    started.get_future().wait();
    // Comes while the worker is still in its 200 ms sleep, so the coroutine must not resume. The
    // flag is declared outside the block so that it can be read after the loop is destroyed.
    loop.stop();
  }
  EXPECT_TRUE(finished);
}

TEST(Loop, FailingDetachedTaskIsLogged) {
  std::mutex m;
  std::vector<std::string> lines;
  setStdLogSink([&](std::string_view l) {
    // The sink may be called from the loop's thread while the test thread polls the same vector.
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  Loop loop;
  loop.start();
  spawn(loop.executor(), []() -> Task<Status> { co_return fail("peer went away"); }(), "reader");
  spawn(loop.executor(), []() -> Task<void> {
    // The co_return after the throw is what makes this lambda a coroutine. Without it, the
    // exception would leave the call itself, in the test thread, before spawn had a task.
    throw std::runtime_error("boom");
    co_return;
  }(), "writer");
  // Waits at most 200 times 5 ms, about a second, and stops early once both lines are there.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(m);
      if (lines.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.stop();
  setStdLogSink(nullptr);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "task reader failed: peer went away");
  EXPECT_EQ(lines[1], "task writer failed: boom");
}

// An exception escaping a plain handler (not a task) is logged and the loop
// runs on.
TEST(Loop, SurvivesAStrayExceptionOutsideATask) {
  std::mutex m;
  std::vector<std::string> lines;
  setStdLogSink([&](std::string_view l) {
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  Loop loop;
  loop.start();
  asio::post(loop.executor(), [] { throw std::length_error("field name too large"); });
  // Runs after the throwing handler was posted, so getting 7 back shows that the loop still serves
  // tasks.
  int after = loop.run([]() -> Task<int> { co_return 7; }());
  loop.stop();
  setStdLogSink(nullptr);
  EXPECT_EQ(after, 7);
  EXPECT_EQ(lines, std::vector<std::string>{"loop: a handler failed: field name too large"});
}

}  // namespace
}  // namespace qrytide::platform
