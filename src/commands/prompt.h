// Answers typed on standard input.
#pragma once

#include <string>

#include "platform/error.h"

namespace qrytide::commands {

// One line of standard input with its line break. It is read a byte at a
// time, so nothing after the line is taken away from the next reader (or a
// child process sharing the input). End of input before a line break is
// the error "EOF", even after some text.
platform::Result<std::string> readLine();

}  // namespace qrytide::commands
