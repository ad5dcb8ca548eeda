/*
 * Builds a line from unbuffered one-byte reads of the descriptor, until a line break, an error or
 * the end of input.
 */
#include "commands/prompt.h"

#include <unistd.h>

#include <cerrno>

#include "platform/syserror.h"

namespace qrytide::commands {

platform::Result<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is no error: the text so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(platform::pathError("read", "/dev/stdin", errno));
    if (n == 0) return platform::fail(platform::EofError());
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace qrytide::commands
