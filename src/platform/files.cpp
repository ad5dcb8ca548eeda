/*
 * Creates folders and reads and writes whole files with blocking system calls, reporting failures
 * with the operation, the path and the errno. Private files and plain replaces both go through
 * replaceFileSteps, which fills a temporary file beside the target, flushes it and renames it over
 * the target. Its order matters: the rename comes last, so an earlier failure leaves the target
 * untouched. Interrupted reads and writes are repeated.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "platform/syserror.h"

namespace qrytide::platform {

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // The parent first: the path without its last element and trailing slashes.
  std::string::size_type end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/" the loops cut the path down to "/a", which is made first. For "/a" or "a" end
  // stops at 1 or 0, so the recursion ends at the root or the current folder.
  if (end > 1) QRY_CHECK(mkdirAll(path.substr(0, end), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    int err = errno;
    // Made by someone else in the meantime, or a "dir/." that already exists.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", path, err));
  }
  return ok();
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  Status st = ok();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(pathError("write", path, errno));
      break;
    }
    // A write may take only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close can be the first sign of a failed write, but it does not replace an earlier
  // error.
  if (::close(fd) != 0 && st) st = fail(pathError("close", path, errno));
  return st;
}

Status writePrivateFile(const std::string& path, std::string_view bytes) {
  auto slash = path.rfind('/');
  // A bare name or a file directly under "/" has no folder to create.
  if (slash != std::string::npos && slash > 0) QRY_CHECK(mkdirAll(path.substr(0, slash), 0700));
  return replaceFile(path, bytes, 0600);
}

namespace {

// Enough tries that only a folder full of our own temporaries runs out.
constexpr int kTempNameTries = 64;
constexpr int kTempNameLetters = 8;

std::string tempNameFor(const std::string& path) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so that concurrent callers need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = path + ".tmp-";
  for (int i = 0; i < kTempNameLetters; ++i) name += kLetters[random() % kLetters.size()];
  return name;
}

std::unexpected<ReplaceFailure> stepFailed(ReplaceStep step, std::string_view op, const std::string& path, int err) {
  return std::unexpected(ReplaceFailure{step, pathError(op, path, err)});
}

}  // namespace

std::expected<void, ReplaceFailure> replaceFileSteps(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
    tmp = tempNameFor(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name already taken is worth another try. Other errors end the loop with errno intact
    // for the report below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return stepFailed(ReplaceStep::create, "open", tmp, errno);
  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  auto failed = [&](ReplaceStep step, std::string_view op, const std::string& name, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return stepFailed(step, op, name, err);
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO, since repeating it could loop forever.
    if (n <= 0) return failed(ReplaceStep::write, "write", tmp, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so that after a crash the path does not name a file whose data
  // never reached storage.
  if (::fsync(fd) != 0) return failed(ReplaceStep::sync, "sync", tmp, errno);
  // fd becomes -1 before the result is tested, which keeps failed() from closing the same
  // descriptor twice.
  if (::close(std::exchange(fd, -1)) != 0) return failed(ReplaceStep::write, "close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(ReplaceStep::rename, "rename", tmp + " " + path, errno);
  return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto done = replaceFileSteps(path, bytes, mode);
  if (!done) return fail(std::move(done.error().error));
  return ok();
}

Result<std::optional<std::string>> readFileIfPresent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without a value; an empty file gives an empty string instead.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(pathError("open", path, errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace qrytide::platform
