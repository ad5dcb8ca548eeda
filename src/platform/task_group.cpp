/*
 * Counts running work in shared state and completes the parked waiters when the count falls to
 * zero.
 */
#include "platform/task_group.h"

#include <stdexcept>

namespace qrytide::platform {

std::function<void()> TaskGroup::ender() {
  add();
  // Holds the state itself, so a task can still report its end after the group is destroyed.
  return [state = state_] { state->finish(); };
}

void TaskGroup::spawn(Executor ex, Task<void> task, std::string name) {
  platform::spawn(std::move(ex), std::move(task), std::move(name), ender());
}

void TaskGroup::spawn(Executor ex, Task<Status> task, std::string name) {
  platform::spawn(std::move(ex), std::move(task), std::move(name), ender());
}

void TaskGroup::done() { state_->finish(); }

void TaskGroup::State::finish() {
  if (running == 0) throw std::logic_error("TaskGroup::done without a matching add");
  // From two, the first call returns with one left; the second completes the waiters.
  if (--running != 0) return;
  while (auto* w = waiters.front<detail::TypedWaiter<Status>>()) w->complete(ok());
}

void TaskGroup::State::startWait(Executor ex, detail::Handler<Status> h, const CancelToken& cancel) {
  // Comes first, so a cancelled token fails the wait even when nothing is counted.
  if (detail::failIfCanceled(cancel, ex, h)) return;
  if (running == 0) return detail::post(ex, std::move(h), ok());
  waiters.park(new detail::TypedWaiter<Status>(std::move(ex), std::move(h)), cancel);
}

}  // namespace qrytide::platform
