/*
 * Parks, cancels and tears down asynchronous waits. Arming links a wait into its io_context's
 * service, its cancellation slot and its token's state, and detaching undoes all of these before
 * the node is freed, so whichever source ends the wait first shuts out the others. Cancel states
 * form a tree in which a parent reaches its children through the same hooks as its waits.
 */
#include "platform/wait.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace qrytide::platform {

namespace detail {

// Keeps every wait parked on one io_context, so that destroying the context
// frees them. Without it a coroutine parked on a primitive it owns is a
// reference cycle (frame -> primitive -> handler -> frame) and leaks.
class WaitService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : service(ctx) {}
  ~WaitService() override { shutdown(); }

  void add(Waiter& w) { w.inService_.linkBefore(waits_); }
  bool down() const { return down_; }

  void shutdown() override {
    // Set before the loop, so that a wait armed while frames are being destroyed is abandoned and
    // not parked.
    down_ = true;
    while (!waits_.empty()) static_cast<Waiter::ListHook*>(waits_.next)->self->abandon();
  }

 private:
  Link waits_;
  bool down_ = false;
};

CancelState::CancelState(std::shared_ptr<CancelState> parent) : parent_(std::move(parent)) {
  inParent_.self = this;
  if (!parent_) return;
  // A child of a cancelled parent starts out cancelled and needs no hook, since the parent's
  // cancel() has already run.
  if (parent_->canceled()) {
    canceled_ = true;
  } else {
    parent_->add(inParent_);
  }
}

CancelState::~CancelState() { inParent_.unlink(); }

void CancelState::cancel() {
  if (canceled_) return;
  // Set before the hooks run: a nested cancel() returns at once, and a wait armed meanwhile fails
  // without joining the list being emptied.
  canceled_ = true;
  auto keep = shared_from_this();  // a failing wait may drop the last other reference
  while (!hooks_.empty()) {
    auto* hook = static_cast<CancelHook*>(hooks_.next);
    // Unlinked first because canceled() may free the hook; the loop then takes the new head and
    // holds no pointer to a next hook.
    hook->unlink();
    hook->canceled();
  }
  inParent_.unlink();
}

bool Waiter::arm(const CancelToken& token) {
  if (token.canceled()) {
    fail(CanceledError());
    return false;
  }
  auto& service = asio::use_service<WaitService>(asio::query(ex_, asio::execution::context));
  if (service.down()) {
    abandon();
    return false;
  }
  service.add(*this);
  if (slot_.is_connected()) slotHandler_ = &slot_.emplace<SlotHandler>(SlotHandler{this});
  if (token.state_) {
    // Holding the state keeps the list that inToken_ is linked into alive while the wait is
    // parked.
    token_ = token.state_;
    token_->add(inToken_);
  }
  return true;
}

void Waiter::detach() {
  inList_.unlink();
  inService_.unlink();
  inToken_.unlink();
  token_.reset();
  // Null when the slot's own handler is ending the wait; clearing the slot then would destroy that
  // handler while it runs.
  if (slotHandler_ != nullptr) {
    slotHandler_ = nullptr;
    slot_.clear();
  }
  onDetach();
}

void Waiter::abandon() {
  detach();
  delete this;
}

std::size_t WaitList::size() const {
  std::size_t n = 0;
  for (const Link* l = head_.next; l != &head_; l = l->next) ++n;
  return n;
}

bool WaitList::park(Waiter* w, const CancelToken& token) {
  // On false the node is already freed, so w must not be touched.
  if (!w->arm(token)) return false;
  w->inList_.linkBefore(head_);
  return true;
}

// Freeing a node unlinks it, so the head moves on until the list is empty.
void WaitList::failAll(const Error& e) {
  while (!empty()) static_cast<ListHook*>(head_.next)->self->fail(e);
}

}  // namespace detail

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>(nullptr)) {}

// A default token has no state, so a source made from it is a root like any other.
CancelSource::CancelSource(const CancelToken& parent)
    : state_(std::make_shared<detail::CancelState>(parent.state_)) {}

}  // namespace qrytide::platform
