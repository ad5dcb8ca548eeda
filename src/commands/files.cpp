/*
 * Moves whole files between disk and memory for the templates in files.h, which do the JSON
 * conversion. writeFile and replaceFile differ in how the old content gives way, and
 * saveConfigOrExit suits callers that have no error path of their own.
 */
#include "commands/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commands/commands.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/syserror.h"
#include "qrytide/config.h"

namespace qrytide::commands::detail {

namespace {
// The files hold the account's and the tunnel's keys.
constexpr mode_t kFileMode = 0600;
}  // namespace

platform::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail(platform::pathError("open", path, errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; it is then simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return platform::fail(platform::pathError("read", path, err));
    }
    // End of file; an empty file gives an empty text, not an error.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

platform::Status writeFile(const std::string& path, const std::string& bytes) {
  return platform::writeFile(path, bytes, kFileMode);
}

platform::Status replaceFile(const std::string& path, const std::string& bytes) {
  return WriteFileReplacing(path, bytes, false);
}

}  // namespace qrytide::commands::detail

namespace qrytide::commands {

void saveConfigOrExit() {
  if (auto st = EncodePrettyFile(Opts().config, DefaultConfig()); !st) {
    platform::print("Error: {}\n", st.error().message());
    platform::exit_process(1);
  }
}

}  // namespace qrytide::commands
