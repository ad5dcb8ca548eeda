// The process's standard output and its end. Every message (a line, a whole
// table) goes out as one write under one lock, unbuffered, so messages from
// the loop, the workers and child processes sharing the terminal keep their
// order and nothing is lost when the process ends with _exit.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrytide::platform {

// Writes one message to standard output; write failures are ignored.
void print(std::string_view text);
// fmt-formatted: print("{} rules\n", n).
template <class... A>
void print(fmt::format_string<A...> f, A&&... args) {
  print(std::string_view(fmt::format(f, std::forward<A>(args)...)));
}

// Ends the process with the status from any thread: flushes stdio and calls
// _exit, so no destructor races threads still running. The first caller
// wins; a later one waits for the end.
[[noreturn]] void exit_process(int code);

// While one exists, messages are kept here instead of written (tests).
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything printed so far, and the messages one by one.
  std::string text() const;
  std::vector<std::string> messages() const;

 private:
  CapturedOutput* previous_;
  std::vector<std::string> messages_;
  friend void print(std::string_view);
};

}  // namespace qrytide::platform
