// A counter of running tasks that can be awaited (Go's WaitGroup): spawn
// tasks into the group, or count other work with add()/done(), and
// `co_await group.wait()` until everything counted has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/wait.h"

namespace qrytide::platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a detached task counted until it ends; failures are logged as by
  // platform::spawn. The group may be destroyed before its tasks end.
  void spawn(Executor ex, Task<void> task, std::string name);
  void spawn(Executor ex, Task<Status> task, std::string name);

  // Counts work that is not a task of the group (a call in progress).
  void add() { ++state_->running; }
  void done();
  std::size_t running() const { return state_->running; }

  // Completes with ok() when nothing is counted (at once if nothing is).
  template <class Token = DefaultToken>
  auto wait(CancelToken cancel = {}, Token&& token = {}) {
    return detail::waitWith(token, std::move(cancel), state_.get(), &State::startWait);
  }

 private:
  struct State {
    std::size_t running = 0;
    detail::WaitList waiters;
    void finish();
    void startWait(Executor ex, detail::Handler<Status> h, const CancelToken& cancel);
  };
  std::function<void()> ender();
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qrytide::platform
