#include "platform/sync.h"

namespace qrytide::platform {

namespace {
using StatusWaiter = detail::TypedWaiter<Status>;

// Completes at once (posted) when ready, else parks.
void startOrPark(detail::WaitList& list, bool ready, Executor ex, detail::Handler<Status> h,
                 const CancelToken& cancel) {
  if (detail::failIfCanceled(cancel, ex, h)) return;
  if (ready) return detail::post(ex, std::move(h), ok());
  list.park(new StatusWaiter(std::move(ex), std::move(h)), cancel);
}

// Hands one unit (a raise, the lock, a permit) to the oldest waiter.
bool wakeOne(detail::WaitList& list) {
  auto* w = list.front<StatusWaiter>();
  if (w == nullptr) return false;
  w->complete(ok());
  return true;
}
}  // namespace

void Signal::notify() {
  if (!wakeOne(waiters_)) raised_ = true;
}

void Signal::startWait(Executor ex, detail::Handler<Status> h, const CancelToken& cancel) {
  bool ready = !cancel.canceled() && tryTake();
  startOrPark(waiters_, ready, std::move(ex), std::move(h), cancel);
}

void Event::set() {
  set_ = true;
  while (wakeOne(waiters_)) {
  }
}

void Event::startWait(Executor ex, detail::Handler<Status> h, const CancelToken& cancel) {
  startOrPark(waiters_, set_, std::move(ex), std::move(h), cancel);
}

Task<Result<Mutex::Lock>> Mutex::lock(CancelToken cancel) {
  // A free mutex is taken at once, without a wait that completes through the
  // loop (free means no one waits either: unlock hands it to a waiter).
  if (!locked_ && !cancel.canceled()) {
    locked_ = true;
    co_return Lock(*this);
  }
  Status st = co_await detail::waitWith(asio::use_awaitable, std::move(cancel), this, &Mutex::startLock);
  if (!st) co_return fail(st.error());
  // The lock was handed over when the wait completed; the guard is made only
  // now, so a completion dropped with its loop never unlocks a dead mutex.
  co_return Lock(*this);
}

std::optional<Mutex::Lock> Mutex::tryLock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Lock(*this);
}

void Mutex::unlock() {
  if (!wakeOne(waiters_)) locked_ = false;
}

void Mutex::startLock(Executor ex, detail::Handler<Status> h, const CancelToken& cancel) {
  bool ready = !cancel.canceled() && !locked_;
  if (ready) locked_ = true;
  startOrPark(waiters_, ready, std::move(ex), std::move(h), cancel);
}

bool Semaphore::tryAcquire() {
  if (available_ == 0) return false;
  --available_;
  return true;
}

void Semaphore::release() {
  if (!wakeOne(waiters_)) ++available_;
}

void Semaphore::startAcquire(Executor ex, detail::Handler<Status> h, const CancelToken& cancel) {
  bool ready = !cancel.canceled() && tryAcquire();
  startOrPark(waiters_, ready, std::move(ex), std::move(h), cancel);
}

}  // namespace qrytide::platform
