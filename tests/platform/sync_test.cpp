/*
 * Checks the coroutine signal, event, mutex and semaphore, mostly on a loop stepped with settle().
 * Tasks park on a primitive, the test raises, releases, cancels or destroys something, and vectors
 * or logs show who woke and in what order. The last tests cover teardown: frames parked on
 * primitives or clocks have to be destroyed with the loop, and a waiter whose primitive is
 * destroyed has to resume with an error.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/async.h"

namespace qrytide::platform {
namespace {

using testing::TestLoop;
using namespace std::chrono_literals;

Task<void> waitAndRecord(Signal& s, std::vector<int>& woke, int id) {
  Status st = co_await s.wait();
  if (st) woke.push_back(id);
}

TEST(Signal, HoldsOneRaiseAndWakesTheOldestWaiterOnly) {
  TestLoop loop;
  Signal s;
  std::vector<int> woke;

  // Raises before anyone waits coalesce into one.
  s.notify();
  s.notify();
  loop.start(waitAndRecord(s, woke, 1));
  loop.start(waitAndRecord(s, woke, 2));
  loop.start(waitAndRecord(s, woke, 3));
  loop.settle();
  // The two early raises left one to take, so waiter 1 gets it while 2 and 3 stay parked.
  EXPECT_EQ(woke, std::vector<int>{1});
  EXPECT_FALSE(s.raised());

  s.notify();
  loop.settle();
  EXPECT_EQ(woke, (std::vector<int>{1, 2}));
  s.notify();
  s.notify();  // 3 takes the first; the second stays in the slot
  loop.settle();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
}

TEST(Signal, CancelledWaiterDoesNotSwallowTheRaise) {
  TestLoop loop;
  Signal s;
  CancelSource cancel;
  auto first = loop.start(s.wait(cancel.token()));
  std::vector<int> woke;
  loop.start(waitAndRecord(s, woke, 2));
  loop.settle();
  cancel.cancel();
  loop.settle();
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(first.value().error().is(CanceledError()));

  // The cancelled wait was first in line but is gone, so this raise has to reach waiter 2.
  s.notify();
  loop.settle();
  EXPECT_EQ(woke, std::vector<int>{2});
  // A cancelled token fails a wait even when the signal is raised.
  s.notify();
  auto late = loop.start(s.wait(cancel.token()));
  loop.settle();
  EXPECT_TRUE(late.value().error().is(CanceledError()));
  // The failed wait must not consume the raise, or a later waiter would miss it.
  EXPECT_TRUE(s.raised());
}

TEST(Event, SetWakesEveryWaiterAndStaysSet) {
  TestLoop loop;
  Event e;
  auto a = loop.start(e.wait());
  auto b = loop.start(e.wait());
  loop.settle();
  EXPECT_FALSE(a.done());
  e.set();
  loop.settle();
  EXPECT_TRUE(a.done() && a.value().has_value());
  EXPECT_TRUE(b.done() && b.value().has_value());
  // Started after set(), so it completes only because the event stays set.
  auto later = loop.start(e.wait());
  loop.settle();
  EXPECT_TRUE(later.done() && later.value().has_value());
}

// Takes the mutex, records the order, and keeps it until `release` is raised.
Task<void> holdLock(Mutex& mu, std::vector<std::string>& log, std::string name, Signal& release,
                    CancelToken cancel = {}) {
  // The guard lives in the coroutine frame, so the mutex stays held across the await below and is
  // released when the coroutine ends, after the "out" entry is logged. That is why "a out" comes
  // before "b in".
  auto lock = co_await mu.lock(cancel);
  if (!lock) {
    log.push_back(name + " canceled");
    co_return;
  }
  log.push_back(name + " in");
  co_await release.wait();
  log.push_back(name + " out");
}

TEST(Mutex, HeldAcrossAwaitAndHandedOverInArrivalOrder) {
  TestLoop loop;
  Mutex mu;
  Signal release;
  std::vector<std::string> log;
  CancelSource cancelC;
  loop.start(holdLock(mu, log, "a", release));
  loop.start(holdLock(mu, log, "b", release));
  loop.start(holdLock(mu, log, "c", release, cancelC.token()));
  loop.start(holdLock(mu, log, "d", release));
  loop.settle();
  EXPECT_EQ(log, std::vector<std::string>{"a in"});
  EXPECT_FALSE(mu.tryLock().has_value());

  cancelC.cancel();  // a waiter that gives up leaves the queue without the lock
  loop.settle();
  // One raise for each remaining holder: a, b and d. Only the current holder waits on the signal,
  // so each raise ends one hold and passes the mutex on.
  for (int i = 0; i < 3; ++i) {
    release.notify();
    loop.settle();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "c canceled", "a out", "b in", "b out", "d in",
                                            "d out"}));
  EXPECT_FALSE(mu.locked());
}

TEST(Mutex, GuardUnlocksOnceAndMovesOwnership) {
  Mutex mu;
  auto g = mu.tryLock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(mu.tryLock().has_value());
  Mutex::Lock moved(std::move(*g));
  EXPECT_FALSE(g->owns());
  EXPECT_TRUE(moved.owns());
  g.reset();  // the moved-from guard must not unlock
  EXPECT_TRUE(mu.locked());
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(mu.locked());
  EXPECT_TRUE(mu.tryLock().has_value());
}

Task<void> acquireAndRecord(Semaphore& sem, std::vector<int>& got, int id) {
  Status st = co_await sem.acquire();
  if (st) got.push_back(id);
}

TEST(Semaphore, WaitsWhenEmptyAndServesInArrivalOrder) {
  TestLoop loop;
  Semaphore sem(64);
  std::vector<int> got;
  // Ids 0 to 63 use up the 64 permits; 64 and 65 wait and are served in that order.
  for (int i = 0; i < 66; ++i) loop.start(acquireAndRecord(sem, got, i));
  loop.settle();
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_FALSE(sem.tryAcquire());

  sem.release();
  loop.settle();
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(got.back(), 64);
  sem.release();
  sem.release();  // 65 takes one, one is left free
  loop.settle();
  EXPECT_EQ(got.back(), 65);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(sem.tryAcquire());
}

// A task owns the primitive it is parked on: frame -> primitive -> handler ->
// frame. Destroying the loop must break the cycle and destroy the frame.
struct Flag {
  // Points outside the frame, so the test can still read it after the frame is gone.
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};

TEST(Waits, ParkedOnAPrimitiveTheyOwnAreFreedWithTheLoop) {
  bool signalFrame = false, mutexFrame = false, sleepFrame = false;
  FakeClock clock;
  {
    TestLoop loop;
    // The pointer is passed as a parameter, which is copied into the coroutine frame. A capture
    // would live in the lambda object, which is destroyed at the end of this statement while the
    // task is still parked.
    loop.start([](bool* flag) -> Task<void> {
      Flag f{flag};
      auto s = std::make_shared<Signal>();
      co_await s->wait();
    }(&signalFrame));
    loop.start([](bool* flag) -> Task<void> {
      Flag f{flag};
      Mutex mu;
      auto held = mu.tryLock();
      // The frame already holds its own mutex through the first guard, so this second lock cannot
      // be granted and the task stays parked until the loop is destroyed.
      auto lock = co_await mu.lock();
    }(&mutexFrame));
    loop.start([](bool* flag, Clock& c) -> Task<void> {
      Flag f{flag};
      co_await c.sleepFor(1h);
      co_await steadyClock().sleepFor(1h);
    }(&sleepFrame, clock));
    loop.settle();
    clock.advance(1h);  // the second sleep is on the machine's clock
    loop.settle();
    // All three tasks must still be parked here, otherwise the checks after the block would prove
    // nothing about destroying the loop.
    EXPECT_FALSE(signalFrame || mutexFrame || sleepFrame);
  }
  EXPECT_TRUE(signalFrame);
  EXPECT_TRUE(mutexFrame);
  EXPECT_TRUE(sleepFrame);
}

TEST(Waits, DestroyingAPrimitiveFailsItsWaitersWithClosed) {
  TestLoop loop;
  auto s = std::make_unique<Signal>();
  auto w = loop.start(s->wait());
  loop.settle();
  s.reset();
  loop.settle();
  ASSERT_TRUE(w.done());
  EXPECT_TRUE(w.value().error().is(ClosedError()));
}

}  // namespace
}  // namespace qrytide::platform
