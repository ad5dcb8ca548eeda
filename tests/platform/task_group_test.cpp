/*
 * Pins down when a task group counts as idle and what becomes of its tasks once it is gone. Tasks
 * are parked on an Event that outlives the group, so each test picks the moment they end. The loop
 * is settled before the result of a wait is read.
 */
#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sync.h"
#include "support/async.h"

namespace qrytide::platform {
namespace {

using testing::TestLoop;

TEST(TaskGroup, WaitEndsWhenEveryTaskAndCountedCallHasEnded) {
  TestLoop loop;
  std::vector<std::string> logged;
  setStdLogSink([&](std::string_view l) { logged.emplace_back(l); });
  Event release;
  {
    TaskGroup group;
    auto idle = loop.start(group.wait());
    loop.settle();
    EXPECT_TRUE(idle.done()) << "an empty group is done at once";

    // The event is a parameter, not a capture: the lambda object dies with this statement, while
    // the coroutine frame keeps its parameters.
    group.spawn(loop.executor(), [](Event& e) -> Task<void> { co_await e.wait(); }(release), "a");
    group.spawn(loop.executor(), [](Event& e) -> Task<Status> {
      co_await e.wait();
      co_return fail("peer went away");
    }(release), "b");
    group.add();  // a call in progress
    auto w1 = loop.start(group.wait());
    auto w2 = loop.start(group.wait());
    loop.settle();
    EXPECT_EQ(group.running(), 3u);
    EXPECT_FALSE(w1.done());

    release.set();
    loop.settle();
    // Of three, both tasks have ended; the add() still holds the waits back.
    EXPECT_EQ(group.running(), 1u);
    EXPECT_FALSE(w1.done());
    group.done();
    loop.settle();
    EXPECT_TRUE(w1.done() && w1.value().has_value());
    EXPECT_TRUE(w2.done() && w2.value().has_value());
    EXPECT_THROW(group.done(), std::logic_error);
  }
  // The sink refers to logged, so it goes before that vector does.
  setStdLogSink(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"task b failed: peer went away"});
}

TEST(TaskGroup, MayBeDestroyedBeforeItsTasksEnd) {
  TestLoop loop;
  Event release;
  bool ended = false;
  {
    TaskGroup group;
    group.spawn(loop.executor(), [](Event& e, bool& ended) -> Task<void> {
      co_await e.wait();
      ended = true;
    }(release, ended), "late");
    loop.settle();
  }
  release.set();
  loop.settle();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qrytide::platform
