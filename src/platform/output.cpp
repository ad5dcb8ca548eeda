#include "platform/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace qrytide::platform {

namespace {

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

CapturedOutput* gCapture = nullptr;  // guarded by outputMutex()

// Code that still prints through stdio writes straight through as well.
[[maybe_unused]] const bool gUnbuffered = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}();

}  // namespace

void print(std::string_view text) {
  std::lock_guard lock(outputMutex());
  if (gCapture) {
    gCapture->messages_.emplace_back(text);
    return;
  }
  // A pipe takes a large message in parts; the lock keeps the parts together.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void exit_process(int code) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) ::pause();
  }
  {
    // Waits for a message being written to finish.
    std::lock_guard lock(outputMutex());
    std::fflush(nullptr);
  }
  ::_exit(code);
}

CapturedOutput::CapturedOutput() {
  std::lock_guard lock(outputMutex());
  previous_ = gCapture;
  gCapture = this;
}

CapturedOutput::~CapturedOutput() {
  std::lock_guard lock(outputMutex());
  gCapture = previous_;
}

std::string CapturedOutput::text() const {
  std::lock_guard lock(outputMutex());
  std::string all;
  for (const auto& m : messages_) all += m;
  return all;
}

std::vector<std::string> CapturedOutput::messages() const {
  std::lock_guard lock(outputMutex());
  return messages_;
}

}  // namespace qrytide::platform
