// The end of a log file for the log pages: the file opened for reading and
// its last complete lines, found by reading backwards from its end. Blocking:
// the pages call these on workers.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace qrytide::dashboard {

// The backward search reads blocks of this size; the lines are then read
// forward through a buffer of this size.
inline constexpr std::size_t kBackwardBlock = 1024;
inline constexpr std::size_t kForwardBuffer = 4096;

// A file open for reading, closed when dropped.
class LogFile {
 public:
  // "open /x/access.log: no such file or directory" when it cannot be opened.
  static platform::Result<LogFile> open(const std::string& path);
  LogFile(LogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Up to `size` bytes from the current position; none at the end.
  platform::Result<std::string> read(std::size_t size);

 private:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The last n complete lines of the file, oldest first, each with its line
// break; all of them when it has fewer, none for an empty file or n below 1.
// A final piece without a line break is not a line yet (a writer is still on
// it). No file: "invalid (nil) file argument".
platform::Result<std::vector<std::string>> getLastLinesFromFile(LogFile* file, int n);

}  // namespace qrytide::dashboard
