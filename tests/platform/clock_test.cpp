/*
 * Checks sleeps on a fake clock that is moved by hand, and briefly on the real steady clock. With
 * the fake clock, advance makes sleeps due and loop.settle lets the coroutines run, so the tests
 * alternate the two. Settling first matters: a coroutine has to reach its sleep before time moves,
 * or its due time would be counted from the later moment.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <boost/asio/detached.hpp>

#include "support/async.h"

namespace qrytide::platform {
namespace {

using testing::TestLoop;
using namespace std::chrono_literals;

// The clock and the log are references and must outlive the task; the name and the token are
// copied into the coroutine.
Task<void> sleepAndRecord(Clock& clock, Clock::duration d, std::vector<std::string>& log,
                          std::string name, CancelToken cancel = {}) {
  Status st = co_await clock.sleepFor(d, cancel);
  log.push_back(st ? name : name + " canceled");
}

TEST(FakeClock, AdvanceWakesDueSleepsEarliestFirst) {
  TestLoop loop;
  FakeClock clock;
  std::vector<std::string> log;
  CancelSource cancel;
  loop.start(sleepAndRecord(clock, 30s, log, "30s-a"));
  loop.start(sleepAndRecord(clock, 10s, log, "10s"));
  loop.start(sleepAndRecord(clock, 30s, log, "30s-b"));
  loop.start(sleepAndRecord(clock, 20s, log, "20s", cancel.token()));
  loop.start(sleepAndRecord(clock, 0s, log, "0s"));
  loop.settle();
  EXPECT_EQ(log, std::vector<std::string>{"0s"});
  // The zero sleep ended without any advance, so four of the five are still waiting.
  EXPECT_EQ(clock.sleepers(), 4u);

  clock.advance(9s);
  loop.settle();
  EXPECT_EQ(log.size(), 1u);
  clock.advance(1s);  // exactly due
  loop.settle();
  EXPECT_EQ(log.back(), "10s");

  cancel.cancel();
  loop.settle();
  EXPECT_EQ(log.back(), "20s canceled");
  // The cancelled sleep leaves the clock at once, and only the two of 30 seconds remain.
  EXPECT_EQ(clock.sleepers(), 2u);

  clock.advance(1h);  // several due at once: by due time, then by start
  loop.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"0s", "10s", "20s canceled", "30s-a", "30s-b"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, PeriodicLoopRunsInSimulatedTime) {
  // A 30-second interval, as a keep-alive prober would run it.
  TestLoop loop;
  FakeClock clock;
  CancelSource stop;
  std::vector<Clock::duration> ticks;
  auto start = clock.now();
  // The closure is a temporary that is gone after this statement, so the coroutine captures
  // nothing and takes what it needs as parameters, which live in its frame.
  auto prober = loop.start([](Clock& c, CancelToken stop, std::vector<Clock::duration>& ticks,
                              Clock::time_point start) -> Task<void> {
    auto next = start;
    for (;;) {
      // Counts from the previous due time rather than from now, so a late wake-up does not shift
      // later ticks.
      next += 30s;
      Status st = co_await c.sleepUntil(next, stop);
      if (!st) co_return;
      ticks.push_back(c.now() - start);
    }
  }(clock, stop.token(), ticks, start));
  // Twelve steps of 10 seconds make 120, which gives four ticks; the settle after the loop lets
  // the last one run.
  for (int i = 0; i < 12; ++i) {
    loop.settle();
    clock.advance(10s);
  }
  loop.settle();
  EXPECT_EQ(ticks, (std::vector<Clock::duration>{30s, 60s, 90s, 120s}));
  stop.cancel();
  loop.settle();
  EXPECT_TRUE(prober.done());
}

TEST(FakeClock, DestroyedClockCancelsItsSleeps) {
  TestLoop loop;
  auto clock = std::make_unique<FakeClock>();
  auto sleep = loop.start(clock->sleepFor(1s));
  loop.settle();
  // Destroying the clock must end the pending sleep with an error instead of leaving its coroutine
  // parked.
  clock.reset();
  loop.settle();
  ASSERT_TRUE(sleep.done());
  EXPECT_TRUE(sleep.value().error().is(CanceledError()));
}

TEST(SteadyClock, SleepsAndIsCancelledByToken) {
  auto r = testing::runLoop([]() -> Task<std::pair<Status, Status>> {
    auto ex = co_await asio::this_coro::executor;
    CancelSource cancel;
    Clock& clock = steadyClock();
    Status shortSleep = co_await clock.sleepFor(1ms);
    // Cancel a long sleep from another task; it must end without the hour passing.
    asio::co_spawn(ex, [](CancelSource c) -> Task<void> {
      co_await steadyClock().sleepFor(1ms);
      c.cancel();
    }(cancel), asio::detached);
    Status longSleep = co_await clock.sleepFor(1h, cancel.token());
    co_return std::pair{shortSleep, longSleep};
  }());
  EXPECT_TRUE(r.first.has_value());
  ASSERT_FALSE(r.second.has_value());
  EXPECT_TRUE(r.second.error().is(CanceledError()));
}

// The longest duration added to now would overflow, so it gives kNoDeadline; a negative one gives
// now rather than a time in the past.
TEST(Clock, AfterSaturatesInsteadOfOverflowing) {
  FakeClock clock;
  EXPECT_EQ(clock.after(Clock::duration::max()), kNoDeadline);
  EXPECT_EQ(clock.after(-5s), clock.now());
  EXPECT_EQ(clock.after(5s), clock.now() + 5s);
}

}  // namespace
}  // namespace qrytide::platform
