// Loop-thread synchronisation: a one-slot wake-up signal, a latched event, an
// async mutex and a counting semaphore. Every wait takes an optional
// CancelToken, honours Asio cancellation (so it can be raced with
// withDeadline), completes by posting, and ends with ClosedError() if the
// primitive is destroyed under it. Without a completion token a wait is an
// awaitable: `Status st = co_await signal.wait(token);`.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/wait.h"

namespace qrytide::platform {

// A wake-up with one slot (a Go `chan struct{}` of capacity 1): notify()
// never blocks and raises coalesce; a wait takes the raise, waking the oldest
// waiter or finding the slot already raised.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  bool raised() const { return raised_; }
  // Takes a raise without waiting; false when none was pending.
  bool tryTake() { return std::exchange(raised_, false); }

  template <class Token = DefaultToken>
  auto wait(CancelToken cancel = {}, Token&& token = {}) {
    return detail::waitWith(token, std::move(cancel), this, &Signal::startWait);
  }

 private:
  void startWait(Executor ex, detail::Handler<Status> h, const CancelToken& cancel);
  bool raised_ = false;
  detail::WaitList waiters_;
};

// A completion signal latched once: set() wakes every waiter, and every later
// wait completes at once.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool isSet() const { return set_; }

  template <class Token = DefaultToken>
  auto wait(CancelToken cancel = {}, Token&& token = {}) {
    return detail::waitWith(token, std::move(cancel), this, &Event::startWait);
  }

 private:
  void startWait(Executor ex, detail::Handler<Status> h, const CancelToken& cancel);
  bool set_ = false;
  detail::WaitList waiters_;
};

// A lock that may be held across co_await. Waiters get it in arrival order;
// unlocking hands it straight to the oldest waiter.
class Mutex {
 public:
  // Ownership of the mutex; unlocks when destroyed unless moved from.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() { unlock(); }
    void unlock() {
      if (Mutex* m = std::exchange(mu_, nullptr)) m->unlock();
    }
    bool owns() const { return mu_ != nullptr; }

   private:
    friend class Mutex;
    explicit Lock(Mutex& m) : mu_(&m) {}
    Mutex* mu_;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the mutex (a free one is taken at once); fails only when
  // cancelled.
  Task<Result<Lock>> lock(CancelToken cancel = {});
  std::optional<Lock> tryLock();
  bool locked() const { return locked_; }

 private:
  void unlock();
  void startLock(Executor ex, detail::Handler<Status> h, const CancelToken& cancel);
  bool locked_ = false;
  detail::WaitList waiters_;
};

// A counting semaphore of permits, served in arrival order.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit without waiting; false when none is free.
  bool tryAcquire();
  // Returns a permit: the oldest waiter gets it, else it becomes free.
  void release();
  std::size_t available() const { return available_; }
  std::size_t waiting() const { return waiters_.size(); }

  // Completes with ok() holding one permit (give it back with release()).
  template <class Token = DefaultToken>
  auto acquire(CancelToken cancel = {}, Token&& token = {}) {
    return detail::waitWith(token, std::move(cancel), this, &Semaphore::startAcquire);
  }

 private:
  void startAcquire(Executor ex, detail::Handler<Status> h, const CancelToken& cancel);
  std::size_t available_;
  detail::WaitList waiters_;
};

}  // namespace qrytide::platform
