// The life cycle the two monitors share: Start runs a watch task, Shutdown
// stops it, Reset (the session loop's call after every session end) restarts
// its interval. None of them waits for the task.
//
// Every Start begins a generation of its own: a cancel source as "done" and a
// one-slot signal as "reset". The task of an earlier generation sees its own
// "done" at its next wait and ends, so after Shutdown and Start exactly one
// watch task keeps running.
#pragma once

#include <chrono>
#include <memory>

#include "modules/service/lifecycle.h"
#include "modules/service/tunnel.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/loop.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "qrytide/config.h"

namespace qrytide::service {

class Watchdog : public EventPublisher, public std::enable_shared_from_this<Watchdog> {
 public:
  ~Watchdog() override;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the watch task unless started. Always ok.
  platform::Status Start();
  // Stops the watch task at its next wait; "watchdog is not in started
  // state" when not started.
  platform::Status Shutdown();
  // Restarts the wait and clears the failure count when started.
  void Reset() override;

  // 0 new, 1 initialised, 2 started, 3 stopped.
  int State() const { return state_; }
  void SetState(int state) { state_ = state; }

  // Set by the creator; receives the monitor's requests.
  std::weak_ptr<TunnelControl> Tun;

 protected:
  struct Generation {
    platform::CancelSource done;
    platform::Signal reset;
  };
  enum class Wake { done, reset, timer };

  Watchdog(platform::Executor ex, platform::Clock* clock);
  // Stores the configuration: "invalid (nil) configuration" without one.
  platform::Status initConfig(Configuration* config);
  // Waits interval on a fresh timer, or less when the generation is reset or
  // shut down ("done" wins over a pending reset).
  platform::Task<Wake> wait(Generation& gen, std::chrono::seconds interval);
  virtual platform::Task<void> watch(std::shared_ptr<Generation> gen) = 0;
  virtual const char* taskName() const = 0;

  platform::Executor ex_;
  platform::Clock* clock_;
  Configuration* config_ = nullptr;
  int state_ = kNew;

 private:
  std::shared_ptr<Generation> gen_;
};

}  // namespace qrytide::service
