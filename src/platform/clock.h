// The clock timers, sleeps and deadlines are measured with. Production code
// uses steadyClock(); tests pass a FakeClock and move time with advance(), so
// a 30-second interval runs in microseconds.
#pragma once

#include <chrono>
#include <map>

#include "platform/wait.h"

namespace qrytide::platform {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // now() + d, saturating at time_point::max() (which never comes).
  time_point after(duration d) const;

  // Completes with ok() once now() has reached t, or with CanceledError()
  // when the token or Asio cancellation ends the wait first.
  template <class Token = DefaultToken>
  auto sleepUntil(time_point t, CancelToken cancel = {}, Token&& token = {}) {
    return detail::initiate<Status>(
        token, [this, t, cancel = std::move(cancel)](Executor ex, detail::Handler<Status> h) {
          startSleep(std::move(ex), std::move(h), t, cancel);
        });
  }
  template <class Token = DefaultToken>
  auto sleepFor(duration d, CancelToken cancel = {}, Token&& token = {}) {
    return sleepUntil(after(d), std::move(cancel), std::forward<Token>(token));
  }

 protected:
  virtual void startSleep(Executor ex, detail::Handler<Status> h, time_point t,
                          const CancelToken& cancel) = 0;
};

// A point after which a wait or an operation fails with the timeout error;
// kNoDeadline never passes.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The monotonic clock of the machine, with Asio timers.
Clock& steadyClock();

// A clock that moves only when told. Sleeps due at the same time wake in the
// order they started.
class FakeClock final : public Clock {
 public:
  // Starts well away from the epoch so that now() - 1h is still meaningful.
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(24));
  ~FakeClock() override;  // sleeps still waiting fail with CanceledError()

  time_point now() const override { return now_; }
  // Moves time on by d and wakes every sleep now due, earliest first. The
  // wake-ups are posted: they run when the loop next runs handlers.
  void advance(duration d);
  // Sleeps waiting, so a test can see that a task has armed its timer.
  std::size_t sleepers() const { return sleeps_.size(); }

 private:
  class Sleep;
  void startSleep(Executor ex, detail::Handler<Status> h, time_point t,
                  const CancelToken& cancel) override;
  time_point now_;
  std::multimap<time_point, Sleep*> sleeps_;
};

}  // namespace qrytide::platform
