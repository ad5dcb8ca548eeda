/*
 * Runs the blocking waits of the platform primitives through three ways of being cancelled. For
 * each pair of wait and way, two equal waits start on a new Fixture, the first is cancelled, and a
 * single wake-up must then reach the second. A waiter that stayed registered, or took the wake-up
 * with it, leaves the second one hanging and fails the test. A separate test covers how
 * cancellation passes between parent and child sources.
 */
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/sync.h"
#include "platform/task_group.h"
#include "support/async.h"

namespace qrytide::platform {
namespace {

using testing::TestLoop;
using namespace std::chrono_literals;

// Every primitive with one wait that blocks and a way to satisfy the next
// wait, so a case can check that a cancelled waiter took nothing with it.
struct Fixture {
  Signal signal;
  Event event;
  Mutex mutex;
  // Taken from mutex, so it must be declared after it; that order also releases the lock before
  // the mutex is destroyed. Resetting it is what unblocks the mutex case.
  std::optional<Mutex::Lock> held = mutex.tryLock();
  Semaphore sem{0};
  Queue<int> empty{1};
  // Filled to its capacity of 1 by the constructor, so the next push has to wait.
  Queue<int> full{1};
  Rendezvous<int> rendezvous;
  TaskGroup group;
  FakeClock clock;
  Fixture() {
    (void)full.tryPush(1);
    // One unfinished member keeps group.wait blocked until done is called.
    group.add();
  }
};

struct Case {
  const char* name;
  std::function<Task<Status>(Fixture&, CancelToken)> blockedWait;
  std::function<void(Fixture&)> unblockOne;
};

// Drops the value and keeps the error, so that pops can share the Task<Status> signature of the
// table.
template <class T>
Task<Status> asStatus(Task<Result<T>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return fail(r.error());
  co_return ok();
}

Task<Status> lockAndHold(Mutex& mu, CancelToken c) {
  auto lock = co_await mu.lock(std::move(c));
  if (!lock) co_return fail(lock.error());
  co_return ok();  // and unlock
}

const Case kCases[] = {
    {"signal", [](Fixture& f, CancelToken c) { return f.signal.wait(c); },
     [](Fixture& f) { f.signal.notify(); }},
    {"event", [](Fixture& f, CancelToken c) { return f.event.wait(c); }, [](Fixture& f) { f.event.set(); }},
    {"mutex", [](Fixture& f, CancelToken c) { return lockAndHold(f.mutex, c); },
     [](Fixture& f) { f.held.reset(); }},
    {"semaphore", [](Fixture& f, CancelToken c) { return f.sem.acquire(c); }, [](Fixture& f) { f.sem.release(); }},
    {"queue pop", [](Fixture& f, CancelToken c) { return asStatus(f.empty.pop(c)); },
     [](Fixture& f) { (void)f.empty.tryPush(5); }},
    {"queue push", [](Fixture& f, CancelToken c) { return f.full.push(2, c); },
     [](Fixture& f) { (void)f.full.tryPop(); }},
    {"rendezvous receive", [](Fixture& f, CancelToken c) { return asStatus(f.rendezvous.pop(c)); },
     [](Fixture& f) { (void)f.rendezvous.tryPush(3); }},
    {"task group", [](Fixture& f, CancelToken c) { return f.group.wait(c); }, [](Fixture& f) { f.group.done(); }},
    {"fake sleep", [](Fixture& f, CancelToken c) { return f.clock.sleepFor(1s, c); },
     [](Fixture& f) { f.clock.advance(1s); }},
};

enum class How { token, parentToken, asioSlot };

TEST(Cancellation, EveryWaitEndsCanceledAndTakesNothingWithIt) {
  for (How how : {How::token, How::parentToken, How::asioSlot}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << " how=" << static_cast<int>(how));
      TestLoop loop;
      Fixture f;
      CancelSource parent;
      CancelSource source = how == How::parentToken ? CancelSource(parent.token()) : CancelSource();
      asio::cancellation_signal slotSignal;
      std::optional<Status> canceled;
      // The slot case gets an empty token, so that only the asio signal can end its wait.
      CancelToken token = how == How::asioSlot ? CancelToken() : source.token();
      asio::co_spawn(loop.executor(), c.blockedWait(f, token),
                     asio::bind_cancellation_slot(slotSignal.slot(), [&](std::exception_ptr, Status st) {
                       canceled = st;
                     }));
      // Started second and with an empty token, this wait is not touched by the cancellation and
      // should get the wake-up later.
      auto next = loop.start(c.blockedWait(f, {}));
      loop.settle();
      ASSERT_FALSE(canceled.has_value()) << "the wait blocks";

      switch (how) {
        case How::token: source.cancel(); break;
        case How::parentToken: parent.cancel(); break;
        // Terminal is the cancellation type that a coroutine started with co_spawn lets through by
        // default.
        case How::asioSlot: slotSignal.emit(asio::cancellation_type::terminal); break;
      }
      loop.settle();
      ASSERT_TRUE(canceled.has_value());
      ASSERT_FALSE(canceled->has_value());
      EXPECT_TRUE(canceled->error().is(CanceledError()));
      EXPECT_FALSE(next.done());

      c.unblockOne(f);
      loop.settle();
      ASSERT_TRUE(next.done()) << "the wake-up went to the waiter still waiting";
      EXPECT_TRUE(next.value().has_value());

      // A wait started with an already cancelled token fails at once.
      if (how != How::asioSlot) {
        // The slot case is left out because its token is empty, so nothing would cancel a late
        // wait.
        auto late = loop.start(c.blockedWait(f, token));
        loop.settle();
        ASSERT_TRUE(late.done());
        EXPECT_TRUE(late.value().error().is(CanceledError()));
      }
    }
  }
}

// Cancellation runs from parent to child and not back. A child made from an already cancelled
// parent starts cancelled, a second cancel changes nothing, and a default token is not cancelled.
TEST(Cancellation, ChildOfACancelledParentStartsCancelledAndCancelIsIdempotent) {
  CancelSource parent;
  CancelSource child(parent.token());
  child.cancel();
  EXPECT_FALSE(parent.canceled()) << "cancelling a child leaves the parent";
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(CancelSource(parent.token()).canceled());
  EXPECT_FALSE(CancelToken().canceled());
}

}  // namespace
}  // namespace qrytide::platform
