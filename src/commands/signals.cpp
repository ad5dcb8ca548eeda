/*
 * Carries SIGINT and SIGTERM out of the handler over a pipe to a detached thread, where the action
 * is free to print, lock and allocate as a handler may not.
 */
#include "commands/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace qrytide::commands {

namespace {

int gWake[2] = {-1, -1};

void onSignal(int) {
  // write may change errno under the code the signal interrupted.
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: when the pipe is full, a signal is pending already.
  [[maybe_unused]] auto n = ::write(gWake[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watchSignals(std::function<void()> action) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Without a pipe no handler goes in, and both signals act as before.
    if (::pipe2(gWake, O_CLOEXEC) != 0) return;
    ::fcntl(gWake[1], F_SETFL, ::fcntl(gWake[1], F_GETFL) | O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([action = std::move(action)] {
      char byte = 0;
      while (::read(gWake[0], &byte, 1) < 0 && errno == EINTR) {
      }
      action();
      // Whatever comes later is swallowed.
      while (::read(gWake[0], &byte, 1) != 0) {
      }
    }).detach();
  });
}

}  // namespace qrytide::commands
