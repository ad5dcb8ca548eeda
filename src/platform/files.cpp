#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  if (end > 1) QRY_CHECK(mkdirAll(path.substr(0, end), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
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
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && st) st = fail(pathError("close", path, errno));
  return st;
}

}  // namespace qrytide::platform
