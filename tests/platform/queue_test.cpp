/*
 * Checks the coroutine queue on a loop the test steps itself: tasks are started, settle() lets
 * them run until they finish or park, and then results and sizes are compared. Recording tasks
 * append to vectors owned by the test, so completion order shows up as element order. The cases
 * cover waiting for room, handing over without a buffer, closing and cancelling.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/async.h"

namespace qrytide::platform {
namespace {

using testing::TestLoop;

// Records only pushes that succeeded, as each one resumes. The queue and the vector are held by
// reference, so both must outlive the task.
Task<void> pushAndRecord(Queue<int>& q, int v, std::vector<int>& pushed) {
  Status st = co_await q.push(v);
  if (st) pushed.push_back(v);
}

Task<void> popAndRecord(Queue<int>& q, std::vector<int>& popped, std::vector<std::string>& errors) {
  Result<int> r = co_await q.pop();
  if (r) {
    popped.push_back(*r);
  } else {
    errors.push_back(r.error().message());
  }
}

// Back-pressure and order, from a rendezvous to a buffered queue.
TEST(Queue, PushWaitsForRoomAndValuesKeepTheirOrder) {
  for (std::size_t capacity : {0u, 1u, 3u}) {
    SCOPED_TRACE(capacity);
    TestLoop loop;
    Queue<int> q(capacity);
    std::vector<int> pushed, popped;
    std::vector<std::string> errors;
    // Three pushes more than fit, so three have to wait. With capacity 3, values 0 to 5 are
    // pushed: 0, 1 and 2 complete, 3 to 5 park, and the first pop returns 0 and lets 3 in, making
    // four completed pushes.
    const int n = static_cast<int>(capacity) + 3;
    for (int i = 0; i < n; ++i) loop.start(pushAndRecord(q, i, pushed));
    loop.settle();
    EXPECT_EQ(pushed.size(), capacity) << "pushes completed before any pop";
    EXPECT_EQ(q.size(), capacity);

    loop.start(popAndRecord(q, popped, errors));
    loop.settle();
    EXPECT_EQ(popped, std::vector<int>{0});
    EXPECT_EQ(pushed.size(), capacity + 1) << "one pop frees room for one push";

    for (int i = 1; i < n; ++i) loop.start(popAndRecord(q, popped, errors));
    loop.settle();
    std::vector<int> all;
    for (int i = 0; i < n; ++i) all.push_back(i);
    EXPECT_EQ(popped, all);
    EXPECT_EQ(pushed, all);
    EXPECT_TRUE(errors.empty());
  }
}

TEST(Queue, RendezvousReceiverFirstAndTryOperations) {
  TestLoop loop;
  Rendezvous<std::string> r;
  EXPECT_FALSE(r.tryPush("nobody waits"));
  EXPECT_FALSE(r.tryPop().has_value());
  auto got = loop.start(r.pop());
  loop.settle();
  EXPECT_TRUE(r.tryPush("hello"));  // a waiting receiver takes it
  loop.settle();
  EXPECT_EQ(got.value().value(), "hello");

  auto sent = loop.start(r.push("world"));
  loop.settle();
  EXPECT_FALSE(sent.done());
  EXPECT_EQ(r.tryPop(), "world");
  loop.settle();
  EXPECT_TRUE(sent.done() && sent.value().has_value());
}

TEST(Queue, CloseWakesEveryWaiterAndLeavesQueuedValuesReadable) {
  TestLoop loop;
  const Error closing = Error::sentinel("writer shut down");
  Queue<int> full(1), empty(1);
  ASSERT_TRUE(full.tryPush(7));
  auto blockedPush = loop.start(full.push(8));
  auto blockedPop = loop.start(empty.pop());
  loop.settle();
  full.close(closing);
  empty.close(closing);
  loop.settle();
  EXPECT_TRUE(blockedPush.value().error().is(closing));
  EXPECT_TRUE(blockedPop.value().error().is(closing));

  auto drained = loop.start(full.pop());
  auto after = loop.start(full.pop());
  auto latePush = loop.start(full.push(9));
  loop.settle();
  // Only 7 was accepted before the close. The 8 failed with its push and is not handed out, so the
  // second pop gets the closing error.
  EXPECT_EQ(drained.value().value(), 7);
  EXPECT_TRUE(after.value().error().is(closing));
  EXPECT_TRUE(latePush.value().error().is(closing));
  EXPECT_FALSE(full.tryPush(10));
  EXPECT_TRUE(full.closed());
}

TEST(Queue, CancelledPushTakesItsValueAway) {
  TestLoop loop;
  Rendezvous<int> r;
  CancelSource cancel;
  auto first = loop.start(r.push(1, cancel.token()));
  auto second = loop.start(r.push(2));
  loop.settle();
  cancel.cancel();
  loop.settle();
  EXPECT_TRUE(first.value().error().is(CanceledError()));
  // The push of 1 was first in line; had its value stayed behind after the cancel, this pop would
  // return 1.
  auto got = loop.start(r.pop());
  loop.settle();
  EXPECT_EQ(got.value().value(), 2);
  EXPECT_TRUE(second.value().has_value());
}

}  // namespace
}  // namespace qrytide::platform
