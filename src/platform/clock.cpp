/*
 * Implements sleeping on the machine's steady clock and on a clock moved by hand. A sleep already
 * due is posted as done; otherwise a heap-allocated waiter is armed for cancellation first, and
 * only then given a timer or a queue entry. The onDetach overrides undo that link, so a finished
 * wait is not reached again through its timer or the queue.
 */
#include "platform/clock.h"

#include <boost/asio/steady_timer.hpp>

namespace qrytide::platform {

Clock::time_point Clock::after(duration d) const {
  time_point t = now();
  if (d <= duration::zero()) return t;
  // Compares d with the room left, so the sum is computed only when it cannot overflow.
  return d >= time_point::max() - t ? time_point::max() : t + d;
}

namespace {

// A sleep on the machine's clock: a parked wait plus an Asio timer. The timer
// and the wait's pointer live in a cell shared with the timer's handler, so
// either side may end first.
class RealSleep final : public detail::TypedWaiter<Status> {
 public:
  struct Cell {
    asio::steady_timer timer;
    RealSleep* sleep;
  };

  RealSleep(Executor ex, detail::Handler<Status> h) : TypedWaiter(std::move(ex), std::move(h)) {}

  void start(Clock::time_point t) {
    cell_ = std::make_shared<Cell>(Cell{asio::steady_timer(ex_, t), this});
    // The handler's copy keeps the cell alive after the sleep is gone. Cancelling the timer still
    // runs this handler, so it relies on the pointer onDetach cleared, not on the error code.
    cell_->timer.async_wait([cell = cell_](boost::system::error_code) {
      if (RealSleep* s = std::exchange(cell->sleep, nullptr)) s->complete(ok());
    });
  }

 private:
  void onDetach() override {
    // There is no cell when start was not called, as for a sleep until time_point::max().
    if (!cell_) return;
    cell_->sleep = nullptr;
    cell_->timer.cancel();
    cell_.reset();
  }
  std::shared_ptr<Cell> cell_;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

 private:
  void startSleep(Executor ex, detail::Handler<Status> h, time_point t,
                  const CancelToken& cancel) override {
    if (detail::failIfCanceled(cancel, ex, h)) return;
    if (t <= now()) return detail::post(ex, std::move(h), ok());
    auto* sleep = new RealSleep(std::move(ex), std::move(h));
    if (!sleep->arm(cancel)) return;
    if (t != time_point::max()) sleep->start(t);  // a sleep for ever only ends by cancellation
  }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

class FakeClock::Sleep final : public detail::TypedWaiter<Status> {
 public:
  Sleep(Executor ex, detail::Handler<Status> h, FakeClock& clock)
      : TypedWaiter(std::move(ex), std::move(h)), clock_(clock) {}
  std::multimap<time_point, Sleep*>::iterator at;
  // True only while `at` refers to this sleep's entry in sleeps_; erasing through it at other
  // times would be invalid.
  bool queued = false;

 private:
  void onDetach() override {
    if (queued) clock_.sleeps_.erase(at);
    queued = false;
  }
  FakeClock& clock_;
};

FakeClock::FakeClock(time_point start) : now_(start) {}

// Ends only because failing a sleep erases its entry through onDetach; begin() is therefore read
// afresh each round.
FakeClock::~FakeClock() {
  while (!sleeps_.empty()) sleeps_.begin()->second->fail(CanceledError());
}

// Time moves before the wake-ups: from 0 s, advancing 15 s completes a sleep due at 10 s and
// leaves one due at 20 s. A zero or negative d leaves the time unchanged.
void FakeClock::advance(duration d) {
  now_ = after(d);
  while (!sleeps_.empty() && sleeps_.begin()->first <= now_) sleeps_.begin()->second->complete(ok());
}

void FakeClock::startSleep(Executor ex, detail::Handler<Status> h, time_point t,
                           const CancelToken& cancel) {
  if (detail::failIfCanceled(cancel, ex, h)) return;
  if (t <= now_) return detail::post(ex, std::move(h), ok());
  auto* sleep = new Sleep(std::move(ex), std::move(h), *this);
  if (!sleep->arm(cancel)) return;
  sleep->at = sleeps_.emplace(t, sleep);  // after equal keys: FIFO among equals
  sleep->queued = true;
}

}  // namespace qrytide::platform
