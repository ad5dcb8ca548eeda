// Bounded async FIFO queues between tasks on the loop (Go channels): push
// waits while the queue is full, pop waits while it is empty. A capacity of 0
// is a rendezvous: a push completes only when a pop takes its value. Waits
// take a CancelToken and honour Asio cancellation like those of sync.h.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "platform/wait.h"

namespace qrytide::platform {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Completes with ok() once the value is queued (with capacity 0: taken);
  // with the close error if the queue is or becomes closed first, the value
  // then being dropped.
  template <class Token = DefaultToken>
  auto push(T value, CancelToken cancel = {}, Token&& token = {}) {
    return detail::initiate<Status>(token, [this, v = std::move(value), cancel = std::move(cancel)](
                                               Executor ex, detail::Handler<Status> h) mutable {
      startPush(std::move(ex), std::move(h), std::move(v), cancel);
    });
  }
  // The oldest value; once closed and drained, the close error.
  template <class Token = DefaultToken>
  auto pop(CancelToken cancel = {}, Token&& token = {}) {
    return detail::initiate<Result<T>>(token, [this, cancel = std::move(cancel)](
                                                  Executor ex, detail::Handler<Result<T>> h) {
      startPop(std::move(ex), std::move(h), cancel);
    });
  }

  // Without waiting: false (the value dropped) when closed or without room.
  bool tryPush(T value);
  std::optional<T> tryPop();

  // Fails every waiting push and pop with e, and every later push; values
  // already queued can still be popped.
  void close(Error e = ClosedError());
  bool closed() const { return closed_.has_value(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Pusher : detail::TypedWaiter<Status> {
    Pusher(Executor ex, detail::Handler<Status> h, T v)
        : TypedWaiter(std::move(ex), std::move(h)), value(std::move(v)) {}
    T value;
  };
  using Popper = detail::TypedWaiter<Result<T>>;

  void startPush(Executor ex, detail::Handler<Status> h, T v, const CancelToken& cancel) {
    if (detail::failIfCanceled(cancel, ex, h)) return;
    if (closed_) return detail::post(ex, std::move(h), Status(std::unexpected(*closed_)));
    if (!offer(v)) {
      pushers_.park(new Pusher(std::move(ex), std::move(h), std::move(v)), cancel);
      return;
    }
    detail::post(ex, std::move(h), ok());
  }
  void startPop(Executor ex, detail::Handler<Result<T>> h, const CancelToken& cancel) {
    if (detail::failIfCanceled(cancel, ex, h)) return;
    if (auto v = tryPop()) return detail::post(ex, std::move(h), Result<T>(std::move(*v)));
    if (closed_) return detail::post(ex, std::move(h), Result<T>(std::unexpected(*closed_)));
    poppers_.park(new Popper(std::move(ex), std::move(h)), cancel);
  }
  // tryPush that leaves the value in place when it cannot take it.
  bool offer(T& v);

  std::size_t capacity_;
  std::deque<T> items_;
  std::optional<Error> closed_;
  detail::WaitList pushers_;  // waiting only while the queue is full
  detail::WaitList poppers_;  // waiting only while it is empty
};

// An unbuffered hand-over: send completes when a receiver has the value.
template <class T>
class Rendezvous : public Queue<T> {
 public:
  Rendezvous() : Queue<T>(0) {}
};

template <class T>
bool Queue<T>::offer(T& v) {
  if (closed_) return false;
  if (auto* p = poppers_.template front<Popper>()) {
    p->complete(std::move(v));
    return true;
  }
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(v));
  return true;
}

template <class T>
bool Queue<T>::tryPush(T value) {
  return offer(value);
}

template <class T>
std::optional<T> Queue<T>::tryPop() {
  auto* p = pushers_.template front<Pusher>();
  std::optional<T> out;
  if (!items_.empty()) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    if (p) items_.push_back(std::move(p->value));  // the oldest waiting push takes the room
  } else if (p) {
    out.emplace(std::move(p->value));
  }
  if (p) p->complete(ok());
  return out;
}

template <class T>
void Queue<T>::close(Error e) {
  if (closed_) return;
  closed_ = e;
  pushers_.failAll(e);
  poppers_.failAll(e);
}

}  // namespace qrytide::platform
