// Cancellation (CancelSource/CancelToken) and the machinery every loop
// primitive parks its waits with.
//
// A parked wait is a heap node holding the type-erased completion handler. It
// can end in exactly one way: completed by its primitive, failed by a token's
// cancel(), failed by Asio cancellation of the awaiting operation (for example
// a parallel group or a deadline race), or destroyed unfinished when its
// io_context is destroyed. Completions are always posted to the waiter's
// executor, never run inside the call that caused them. Everything runs on the
// one loop thread; none of it is thread-safe.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/error.h"
#include "platform/loop.h"

namespace qrytide::platform {

namespace detail {

// A link of an intrusive circular list; a list is a sentinel Link.
struct Link {
  Link* prev = this;
  Link* next = this;
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { unlink(); }
  bool empty() const { return next == this; }
  void unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  // Links this just before pos (at the tail when pos is the sentinel).
  void linkBefore(Link& pos) {
    prev = pos.prev;
    next = &pos;
    pos.prev->next = this;
    pos.prev = this;
  }
};

// Something a cancel() reaches: a parked wait or a child source.
struct CancelHook : Link {
  virtual void canceled() = 0;

 protected:
  ~CancelHook() = default;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::shared_ptr<CancelState> parent);
  ~CancelState();
  bool canceled() const { return canceled_; }
  void cancel();
  void add(CancelHook& hook) { hook.linkBefore(hooks_); }

 private:
  struct ParentHook final : CancelHook {
    CancelState* self = nullptr;
    void canceled() override { self->cancel(); }
  };
  bool canceled_ = false;
  Link hooks_;
  std::shared_ptr<CancelState> parent_;
  ParentHook inParent_;
};

class Waiter;
class WaitList;

}  // namespace detail

// Read side of a cancellation: every wait that takes the token fails with
// CanceledError() once its source is cancelled, including waits started
// afterwards. A default token is never cancelled.
class CancelToken {
 public:
  CancelToken() = default;
  bool canceled() const { return state_ && state_->canceled(); }

 private:
  friend class CancelSource;
  friend class detail::Waiter;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// The cancelling side (Go's context with its cancel function). Copies share
// one state. A child source is also cancelled when its parent is.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const CancelToken& parent);
  CancelToken token() const { return CancelToken(state_); }
  // Wakes every wait taking the token with CanceledError(); idempotent.
  void cancel() const { state_->cancel(); }
  bool canceled() const { return state_->canceled(); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

namespace detail {

template <class R>
using Handler = asio::any_completion_handler<void(R)>;

// Runs handler(r) later on ex.
template <class R>
void post(const Executor& ex, Handler<R> handler, R r) {
  asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
}

// One parked wait (see the top of this file).
class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Registers the wait with its loop, its Asio cancellation slot and the
  // token. False when it could not park: the token is already cancelled (the
  // wait has failed) or the loop is being torn down (the wait was dropped).
  // Either way the node is gone.
  bool arm(const CancelToken& token);
  // Ends the wait with an error; the completion is posted and the node freed.
  virtual void fail(const Error& e) = 0;
  // Frees the node without completing it (its loop is being destroyed).
  void abandon();

 protected:
  Waiter(Executor ex, asio::cancellation_slot slot) : ex_(std::move(ex)), slot_(slot) {}
  virtual ~Waiter() = default;
  // Takes the wait out of every list; afterwards nothing else can end it.
  void detach();
  // Clean-up of a particular kind of wait (a timer to cancel) when it ends.
  virtual void onDetach() {}

  Executor ex_;

 private:
  friend class WaitList;
  friend class WaitService;
  struct SlotHandler {
    Waiter* waiter;
    void operator()(asio::cancellation_type) {
      if (Waiter* w = std::exchange(waiter, nullptr)) {
        w->slotHandler_ = nullptr;  // it stays in the slot; the slot's owner frees it
        w->fail(CanceledError());
      }
    }
  };
  struct ListHook : Link {
    Waiter* self;
    explicit ListHook(Waiter* w) : self(w) {}
  };
  struct TokenHook final : CancelHook {
    Waiter* self;
    explicit TokenHook(Waiter* w) : self(w) {}
    void canceled() override { self->fail(CanceledError()); }
  };

  ListHook inList_{this};
  ListHook inService_{this};
  TokenHook inToken_{this};
  std::shared_ptr<CancelState> token_;
  asio::cancellation_slot slot_;
  SlotHandler* slotHandler_ = nullptr;
};

// A wait completing with R (Status, Result<T>).
template <class R>
class TypedWaiter : public Waiter {
 public:
  TypedWaiter(Executor ex, Handler<R> h) : Waiter(std::move(ex), h.get_cancellation_slot()) {
    handler_.emplace(std::move(h));
  }
  void complete(R r) {
    detach();
    detail::post(ex_, std::move(*handler_), std::move(r));
    delete this;
  }
  void fail(const Error& e) override { complete(R(std::unexpected(e))); }

 private:
  std::optional<Handler<R>> handler_;
};

// A primitive's parked waits, oldest first. Waits still parked when the list
// is destroyed fail with ClosedError().
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { failAll(ClosedError()); }

  bool empty() const { return head_.empty(); }
  std::size_t size() const;
  // The oldest wait, as the kind of wait the owner parks here.
  template <class W>
  W* front() const {
    return empty() ? nullptr : static_cast<W*>(static_cast<ListHook*>(head_.next)->self);
  }
  // Arms w and appends it; false when it did not park (see Waiter::arm).
  bool park(Waiter* w, const CancelToken& token);
  void failAll(const Error& e);

 private:
  using ListHook = Waiter::ListHook;
  Link head_;
};

// Starts an asynchronous operation completing with R for any Asio completion
// token: start(executor, handler) parks the handler or completes it by
// posting. The executor is the handler's own (the awaiting coroutine's).
template <class R, class Token, class Start>
auto initiate(Token&& token, Start&& start) {
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, std::decay_t<Start> start) {
        static_assert(!requires { typename asio::associated_executor<decltype(handler)>::asio_associated_executor_is_unspecialised; },
                      "a wait needs a handler with an executor: await it in a coroutine, or bind_executor "
                      "(a parallel group's handlers have none)");
        Executor ex = asio::get_associated_executor(handler);
        start(std::move(ex), Handler<R>(std::move(handler)));
      },
      token, std::forward<Start>(start));
}

// The usual wait: a Status completion started by self->start(ex, h, cancel).
template <class Token, class Self>
auto waitWith(Token&& token, CancelToken cancel, Self* self,
              void (Self::*start)(Executor, Handler<Status>, const CancelToken&)) {
  return initiate<Status>(token, [self, start, cancel = std::move(cancel)](Executor ex, Handler<Status> h) {
    (self->*start)(std::move(ex), std::move(h), cancel);
  });
}

// The common opening of every wait: a cancelled token fails it at once.
template <class R>
bool failIfCanceled(const CancelToken& token, const Executor& ex, Handler<R>& h) {
  if (!token.canceled()) return false;
  detail::post(ex, std::move(h), R(std::unexpected(CanceledError())));
  return true;
}

}  // namespace detail

using DefaultToken = asio::use_awaitable_t<>;

}  // namespace qrytide::platform
