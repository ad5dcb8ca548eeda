/*
 * Fetches the tail of a log in two passes. The first scans blocks backwards with positioned reads
 * to find the offset where the wanted lines begin; the second seeks there and reads forward,
 * cutting the chunks at line breaks. Every failed system call comes back as an error that carries
 * the operation and the path.
 */
#include "modules/dashboard/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/syserror.h"

namespace qrytide::dashboard {

using platform::Result;

platform::Result<LogFile> LogFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail(platform::pathError("open", path, errno));
  return LogFile(fd, path);
}

LogFile::~LogFile() {
  // A moved-from LogFile holds -1, so the descriptor is closed once, by its last holder.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> LogFile::read(std::size_t size) {
  std::string buf(size, '\0');
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), size);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != EINTR) return platform::fail(platform::pathError("read", path_, errno));
  }
}

namespace {

// Fills buf from the offset; a short file is a read error here (the size was
// taken just before).
platform::Status readAt(const LogFile& f, char* buf, std::size_t len, off_t at) {
  std::size_t got = 0;
  while (got < len) {
    // pread may deliver less than asked, so the loop resumes after the bytes it already has; it
    // also leaves the descriptor's position alone.
    ssize_t n = ::pread(f.fd(), buf + got, len - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(platform::pathError("read", f.path(), errno));
    if (n == 0) return platform::fail(platform::Error("read " + f.path() + ": file shrank while read"));
    got += static_cast<std::size_t>(n);
  }
  return platform::ok();
}

// Where the last n complete lines begin: just after the (n+1)-th line break
// counted back from the end (the first one counted ends the last complete
// line), or the start of the file.
Result<off_t> startOfLastLines(const LogFile& f, off_t size, int n) {
  char block[kBackwardBlock];
  int found = 0;
  for (off_t end = size; end > 0;) {
    const off_t len = std::min<off_t>(static_cast<off_t>(kBackwardBlock), end);
    const off_t from = end - len;
    QRY_CHECK(readAt(f, block, static_cast<std::size_t>(len), from));
    for (off_t i = len; i-- > 0;) {
      // For "a\nb\nc\n" and n = 2 the breaks are met at 5, 3 and 1; the third exceeds n, so the
      // result is 2, where "b" starts. The count carries over from block to block.
      if (block[i] == '\n' && ++found > n) return from + i + 1;
    }
    end = from;
  }
  return off_t{0};
}

}  // namespace

Result<std::vector<std::string>> getLastLinesFromFile(LogFile* file, int n) {
  if (!file) return platform::fail("invalid (nil) file argument");
  std::vector<std::string> lines;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return platform::fail(platform::pathError("stat", file->path(), errno));
  if (n < 1 || st.st_size == 0) return lines;
  QRY_TRY(off_t start, startOfLastLines(*file, st.st_size, n));
  // LogFile::read continues from the current position, which the backward scan did not move.
  if (::lseek(file->fd(), start, SEEK_SET) < 0) return platform::fail(platform::pathError("seek", file->path(), errno));
  std::string partial;
  for (;;) {
    QRY_TRY(std::string chunk, file->read(kForwardBuffer));
    if (chunk.empty()) break;
    std::size_t from = 0;
    for (auto nl = chunk.find('\n'); nl != std::string::npos; nl = chunk.find('\n', from)) {
      // A line may span several chunks: its beginning waits in partial until the chunk with its
      // line break arrives. What is still there at the end of the file is dropped.
      partial.append(chunk, from, nl + 1 - from);
      lines.push_back(std::move(partial));
      partial.clear();
      from = nl + 1;
    }
    partial.append(chunk, from);
  }
  return lines;
}

}  // namespace qrytide::dashboard
