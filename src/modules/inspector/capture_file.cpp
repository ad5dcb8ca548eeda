/*
 * Owns the inspector's files from naming to closing: paths are checked or stamped with the time,
 * opened exclusively, and wrapped in an object that holds the one descriptor. Writes, reads and
 * copies go through that object and share the descriptor's single file offset, so a file just
 * written must be rewound before it is copied out. System call failures come back as errors that
 * carry the path. The two coroutines at the end run creation and writing through the offload call,
 * and the escaping function serves copies made for HTML.
 */
#include "modules/inspector/capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "platform/http/reply.h"
#include "platform/loop.h"
#include "platform/quote.h"
#include "platform/syserror.h"

namespace qrytide::inspector {

namespace {

// Names tried for one file before giving up: each takes a new clock reading.
constexpr int kNameAttempts = 1000;

// A name made from outside input (a rule's domain, a request path's
// extension) must stay a single file name inside its folder.
bool plainFileName(std::string_view name) {
  // "." and ".." name folders, a slash would lead into another one, and a NUL would cut the path
  // short when open takes it as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string timeStamp(const platform::Time& t) {
  return fmt::format("{}-{:02}-{:02}_{}", t.year(), t.month(), t.day(), t.format("15:04:05.999999999"));
}

std::string flatTuple(std::string_view tuple) {
  std::string out(tuple);
  for (char& c : out) {
    // "tcp:example.com:80" becomes "tcp-example.com-80".
    if (c == ':') c = '-';
  }
  return out;
}

std::string stampedName(const std::string& folder, std::string_view prefix, std::string_view suffix,
                        const platform::Time& t) {
  return fmt::format("{}/{}-{}{}", folder, prefix, timeStamp(t), suffix);
}

CaptureFile& CaptureFile::operator=(CaptureFile&& o) noexcept {
  // Without this test, assigning a file to itself would close its own descriptor.
  if (this != &o) {
    (void)close();
    // Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    written_ = std::exchange(o.written_, 0);
  }
  return *this;
}

// A close failure is lost here; a caller that needs to know calls close() first, which makes this
// one a no-op.
CaptureFile::~CaptureFile() { (void)close(); }

Result<CaptureFile> CaptureFile::create(const std::string& path) {
  auto slash = path.rfind('/');
  // Only the part after the last slash is checked: "a/b" tests "b", while "a/" tests an empty name
  // and is refused.
  if (!plainFileName(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1))) {
    return platform::fail(fmt::format("inspector: {} cannot name a file", platform::quote(path)));
  }
  // O_EXCL makes open fail on an existing name instead of reusing that file, and O_CLOEXEC keeps
  // the descriptor out of programs the process executes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return platform::fail(platform::pathError("open", path, errno));
  return CaptureFile(fd, path);
}

Result<CaptureFile> CaptureFile::createStamped(const std::string& folder, std::string_view prefix,
                                               std::string_view suffix, std::string path, const NowFunc& now) {
  // An empty folder would put the stamped name directly under "/".
  if (folder.empty()) return platform::fail("inspector: folders are not initialised");
  if (!plainFileName(prefix)) {
    return platform::fail(fmt::format("inspector: {} cannot name a file", platform::quote(prefix)));
  }
  // A given path serves the first attempt only; retries use stamped names.
  if (path.empty()) path = stampedName(folder, prefix, suffix, now());
  for (int attempt = 1;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) return CaptureFile(fd, path);
    // Only a taken name is worth another try; other errors, or a name still taken on attempt 1000,
    // end the loop.
    if (errno != EEXIST || attempt == kNameAttempts) return platform::fail(platform::pathError("open", path, errno));
    path = stampedName(folder, prefix, suffix, now());
  }
}

Result<CaptureFile> CaptureFile::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail(platform::pathError("open", path, errno));
  return CaptureFile(fd, path);
}

std::function<void(const std::string&)> beforeWrite;

Status CaptureFile::write(std::string_view bytes) {
  // Runs once per call, even for empty bytes, not once per system call.
  if (beforeWrite) beforeWrite(path_);
  while (!bytes.empty()) {
    // The system may take fewer bytes than offered: if 4 of 10 go out, the loop offers the
    // remaining 6.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(platform::pathError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Counted per piece, so bytes written before a later failure stay in the total.
    written_ += static_cast<std::uint64_t>(n);
  }
  return platform::ok();
}

Result<std::size_t> CaptureFile::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(platform::pathError("read", path_, errno));
    }
    // Zero bytes mean the end only when there was room to read into; an empty buffer yields 0
    // instead.
    if (n == 0 && !buf.empty()) return platform::fail(platform::EofError());
    return static_cast<std::size_t>(n);
  }
}

// Starts at the current offset, and reaching the end counts as success. The chunk must be above
// zero, because an empty buffer never reports the end.
Status CaptureFile::copyTo(const Sink& to, bool escape, std::size_t chunk) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = read(buf);
    if (!n) {
      if (n.error().is(platform::ErrorKind::eof)) return platform::ok();
      return platform::fail(n.error());
    }
    const std::string_view piece(buf.data(), *n);
    QRY_CHECK(escape ? to(escapeHtml(piece)) : to(piece));
  }
}

Status CaptureFile::copyTo(CaptureFile& to, bool escape) {
  return copyTo([&to](std::string_view piece) { return to.write(piece); }, escape);
}

Status CaptureFile::sync() {
  if (::fsync(fd_) != 0) return platform::fail(platform::pathError("sync", path_, errno));
  return platform::ok();
}

Status CaptureFile::rewind() {
  // Moves the offset for reads and writes alike; the count of written bytes stays.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return platform::fail(platform::pathError("seek", path_, errno));
  return platform::ok();
}

Status CaptureFile::close() {
  if (fd_ < 0) return platform::ok();
  // Cleared before the system call, so a failed close is not repeated on a number that another
  // open may already have received.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return platform::fail(platform::pathError("close", path_, errno));
  return platform::ok();
}

platform::Task<Result<CaptureFilePtr>> createOnWorker(std::string folder, std::string prefix, std::string suffix,
                                                      std::string path) {
  auto create = [folder = std::move(folder), prefix = std::move(prefix), suffix = std::move(suffix),
                 path = std::move(path)]() -> Result<CaptureFilePtr> {
    QRY_TRY(auto file, CaptureFile::createStamped(folder, prefix, suffix, path));
    return std::make_shared<CaptureFile>(std::move(file));
  };
  auto created = co_await platform::offload(std::move(create));
  co_return created;
}

platform::Task<Status> writeOnWorker(CaptureFilePtr file, std::string bytes) {
  // The lambda's shared pointer keeps the file open while the write runs, even if the caller lets
  // go of its own.
  auto write = [file = std::move(file), bytes = std::move(bytes)] { return file->write(bytes); };
  auto st = co_await platform::offload(std::move(write));
  co_return st;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0;;) {
    auto nul = s.find('\0', at);
    // Escapes the stretch up to the next NUL, or the rest if there is none. For "a", NUL, "<" the
    // output is "a", U+FFFD, then the escaped "<"; a trailing NUL leaves an empty last stretch.
    out += platform::http::htmlEscape(s.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) return out;
    out += "\xEF\xBF\xBD";
    at = nul + 1;
  }
}

}  // namespace qrytide::inspector
