/*
 * Runs one watch coroutine per Start, tied to a Generation that carries its stop and reset
 * signals. Shutdown and Reset only raise those signals and return; the coroutine acts on them at
 * its next wait.
 */
#include "modules/service/monitor.h"

#include "platform/deadline.h"

namespace qrytide::service {

using platform::Status;
using platform::Task;

Watchdog::Watchdog(platform::Executor ex, platform::Clock* clock) : ex_(std::move(ex)), clock_(clock) {}

Watchdog::~Watchdog() {
  if (gen_) gen_->done.cancel();
}

Status Watchdog::initConfig(Configuration* config) {
  if (!config) return platform::fail("invalid (nil) configuration");
  config_ = config;
  state_ = kInitialised;
  return platform::ok();
}

Status Watchdog::Start() {
  if (state_ == kStarted) return platform::ok();
  state_ = kStarted;
  gen_ = std::make_shared<Generation>();
  // The task keeps the monitor alive until it has seen its "done".
  auto self = shared_from_this();
  // The lambda captures nothing: self and gen are parameters, so they live in the coroutine frame
  // after the temporary lambda is gone.
  platform::spawn(ex_, [](std::shared_ptr<Watchdog> self, std::shared_ptr<Generation> gen) -> Task<void> {
    co_await self->watch(std::move(gen));
  }(std::move(self), gen_), taskName());
  return platform::ok();
}

Status Watchdog::Shutdown() {
  if (state_ != kStarted) return platform::fail("watchdog is not in started state");
  gen_->done.cancel();
  state_ = kStopped;
  return platform::ok();
}

void Watchdog::Reset() {
  if (state_ == kStarted) gen_->reset.notify();
}

Task<Watchdog::Wake> Watchdog::wait(Generation& gen, std::chrono::seconds interval) {
  Status woke = co_await platform::withTimeout(gen.reset.wait(gen.done.token()), interval, *clock_);
  // Asked before woke, because a cancelled wait fails just as a timeout does.
  if (gen.done.canceled()) co_return Wake::done;
  co_return woke ? Wake::reset : Wake::timer;
}

}  // namespace qrytide::service
