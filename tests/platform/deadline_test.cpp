/*
 * Checks the race between an operation and a deadline: which result comes out, and that the loser
 * leaves no timer or waiter behind. Most tests step a fake clock and settle the loop after each
 * step, then look at clock.sleepers() for leftover timers. The operations are pipe reads, sleeps
 * and signal waits, so both sides of the race can be controlled.
 */
#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <string>

#include "platform/pipe.h"
#include "platform/sync.h"
#include "support/async.h"

namespace qrytide::platform {
namespace {

using testing::TestLoop;
using namespace std::chrono_literals;

// Reads once, at most 16 bytes, and shrinks the buffer to what arrived; a read error is passed on.
Task<Result<std::string>> readText(StreamPtr s) {
  std::string buf(16, '\0');
  QRY_CO_TRY(std::size_t n, co_await s->read(std::as_writable_bytes(std::span(buf))));
  buf.resize(n);
  co_return buf;
}

TEST(WithDeadline, ReadRacedAgainstADeadlineTimesOutAndLeavesNothingBehind) {
  TestLoop loop;
  FakeClock clock;
  auto [a, b] = makePipe(loop.executor());
  auto timed = loop.start(withTimeout(readText(a), 10s, clock));
  loop.settle();
  clock.advance(9s);
  loop.settle();
  EXPECT_FALSE(timed.done());
  // 9 s and 1 s add up to exactly the 10 s limit, which already counts as expired.
  clock.advance(1s);
  loop.settle();
  ASSERT_TRUE(timed.done());
  ASSERT_FALSE(timed.value().has_value());
  EXPECT_TRUE(timed.value().error().timeout());
  EXPECT_EQ(timed.value().error().message(), "i/o timeout");
  EXPECT_EQ(clock.sleepers(), 0u) << "the deadline's timer is gone";

  // The cancelled read took nothing: the next read gets the next write whole.
  auto next = loop.start(readText(a));
  auto wrote = loop.start(b->write(std::string_view("ping")));
  loop.settle();
  EXPECT_EQ(next.value().value(), "ping");
  EXPECT_TRUE(wrote.value().has_value());
}

TEST(WithDeadline, ReadOnTheMachineClockTimesOut) {
  auto r = testing::runLoop([]() -> Task<Result<std::string>> {
    auto [a, b] = makePipe(co_await asio::this_coro::executor);
    co_return co_await withTimeout(readText(a), 20ms);
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(TimeoutError()));
}

// An operation finishing after `opTakes` on the fake clock with `outcome`.
Task<Result<int>> finishesAfter(Clock& clock, Clock::duration opTakes, Result<int> outcome, bool& started) {
  // Set before the first suspension, so it tells whether the operation was started at all. If the
  // sleep is cancelled, the check below returns that error and outcome is not used.
  started = true;
  QRY_CO_CHECK(co_await clock.sleepFor(opTakes));
  co_return outcome;
}

TEST(WithDeadline, ResultOrTimeoutTable) {
  struct Case {
    const char* name;
    Clock::duration opTakes;
    Clock::duration deadlineIn;  // from now; max() for kNoDeadline
    Result<int> outcome;
    Result<int> want;
    bool starts;
  };
  const Result<int> eof = fail(EofError());
  const Result<int> timeout = fail(TimeoutError());
  // With a deadline of 0 s the operation must not even start. In "deadline first" it does start,
  // but its 5 s lose against 1 s, so the value 42 is replaced by a timeout.
  const Case cases[] = {
      {"op first", 1s, 5s, 42, 42, true},
      {"op fails first", 1s, 5s, eof, eof, true},
      {"deadline first", 5s, 1s, 42, timeout, true},
      {"deadline already passed", 1s, 0s, 42, timeout, false},
      {"no deadline", 60s, Clock::duration::max(), 42, 42, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    FakeClock clock;
    bool started = false;
    Deadline t = c.deadlineIn == Clock::duration::max() ? kNoDeadline : clock.after(c.deadlineIn);
    auto r = loop.start(withDeadline(finishesAfter(clock, c.opTakes, c.outcome, started), t, clock));
    // Up to 200 steps of 500 ms cover 100 simulated seconds, enough for the longest case of 60,
    // and the bound keeps a race that never ends from hanging the test.
    for (int i = 0; i < 200 && !r.done(); ++i) {
      loop.settle();
      clock.advance(500ms);
    }
    loop.settle();
    ASSERT_TRUE(r.done());
    EXPECT_EQ(started, c.starts);
    ASSERT_EQ(r.value().has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*r.value(), *c.want);
    } else {
      EXPECT_TRUE(r.value().error().is(c.want.error()));
    }
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(WithDeadline, SuccessArrivingAfterTheDeadlineWins) {
  // Like bytes a read had already taken when the timer fired.
  TestLoop loop;
  FakeClock clock;
  Signal done;
  // The operation switches off cancellation for itself, so the timer firing at 1 s cannot stop its
  // wait. The race has to wait for it, and its 7 is returned instead of a timeout.
  auto r = loop.start(withTimeout([](Signal& s) -> Task<Result<int>> {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await s.wait();
    co_return 7;
  }(done), 1s, clock));
  loop.settle();
  clock.advance(2s);
  loop.settle();
  EXPECT_FALSE(r.done()) << "the race waits for the operation to end";
  done.notify();
  loop.settle();
  EXPECT_EQ(r.value().value(), 7);
}

TEST(WithDeadline, NestedDeadlinesCancelInnerCleanly) {
  TestLoop loop;
  FakeClock clock;
  Signal never;
  // The outer limit of 1 s expires first and cancels the inner race, which has to remove both its
  // own 1 h timer and the wait on the signal.
  auto r = loop.start(withTimeout(withTimeout([](Signal& s) -> Task<Status> { co_return co_await s.wait(); }(never),
                                              1h, clock),
                                  1s, clock));
  loop.settle();
  clock.advance(1s);
  loop.settle();
  ASSERT_TRUE(r.done());
  EXPECT_TRUE(r.value().error().is(TimeoutError()));
  EXPECT_EQ(clock.sleepers(), 0u) << "the inner deadline's sleep was cancelled too";
  // A notify with nobody waiting leaves the signal raised; a forgotten waiter would have used it
  // up.
  never.notify();
  EXPECT_TRUE(never.raised()) << "no waiter was left on the signal";
}

TEST(WithDeadline, RaceParkedWhenTheLoopIsDestroyedLeaksNothing) {
  // The clock and the signal are declared outside the block so that they outlive the loop, whose
  // destruction tears down the parked race and must take its sleep off the clock.
  FakeClock clock;
  Signal never;
  {
    TestLoop loop;
    loop.start(withTimeout([](Signal& s) -> Task<Status> { co_return co_await s.wait(); }(never), 1h, clock));
    loop.settle();
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace qrytide::platform
