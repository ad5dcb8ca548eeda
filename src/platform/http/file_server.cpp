#include "platform/http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "platform/http/file_rules_impl.h"
#include "platform/http/reply.h"
#include "platform/http/url.h"
#include "platform/loop.h"
#include "platform/syserror.h"

namespace qrytide::platform::http {

// Offsets and sizes are 64-bit on every target (the 32-bit one builds with
// _FILE_OFFSET_BITS=64), so files past 4 GiB are served whole and in ranges.
static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

using namespace std::string_view_literals;

namespace {

constexpr std::size_t kSniffLen = 512;
// A file up to this size is read in the same trip to the workers as its open
// and stat.
constexpr std::int64_t kSmallFile = 64 << 10;
// A bigger one is streamed in reads of this size: on the loop from the page
// cache, else on the workers with the next read under way while the last one
// is written.
constexpr std::size_t kReadChunk = 256 << 10;
constexpr std::string_view kIndexPage = "/index.html";
// Readers ask for a handful of ranges; a header of thousands would make a
// reply many times the file's size, a part header each.
constexpr std::size_t kMaxRanges = 64;

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Dir::Dir(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

void Dir::fullNameOfClean(std::string_view clean, std::string& out) const {
  std::string_view base = root_;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (clean == "/") {
    out.assign(base);
  } else if (base == "/") {
    out.assign(clean);
  } else {
    out.assign(base);
    out += clean;
  }
}

std::string Dir::fullName(std::string_view name) const {
  std::string rooted;
  if (!name.starts_with('/')) {
    rooted.reserve(name.size() + 1);
    rooted += '/';
    rooted += name;
    name = rooted;
  }
  std::string full;
  fullNameOfClean(cleanPathLexical(name), full);
  return full;
}

std::expected<File, FileError> Dir::open(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(FileError{ENOENT, Error("http: invalid character in file path")});
  }
  std::string full = fullName(name);
  // Non-blocking so that a FIFO placed in the folder cannot hold a worker.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // Only a file on the way can fail a read-only open this way.
    if (err == ENOTDIR) return std::unexpected(FileError{ENOENT, Error("file does not exist")});
    return std::unexpected(FileError{err, pathError("open", full, err)});
  }
  return File(fd);
}

HttpError toHttpError(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENAMETOOLONG:  // no file can have that name
      return {"404 page not found", 404};
    case EACCES:
    case EPERM:
      return {"403 Forbidden", 403};
    default:
      return {"500 Internal Server Error", 500};
  }
}


namespace {

using namespace detail;

// path.Base: the last element, trailing slashes ignored; "/" for a root.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

using Entry = DirEntry;

// What the workers found for a request: an error, a redirect, a folder to
// list or a file to serve.
struct Found {
  enum Kind { failed, redirect, listing, regular } kind = failed;
  int errnum = 0;           // failed
  std::optional<Error> error;
  std::string location;     // redirect: relative to the request path
  std::string name;         // the served file's own name (its type)
  std::int64_t size = 0;
  std::optional<Seconds> modtime;  // none for the zero time
  std::vector<Entry> entries;      // listing
  std::optional<Error> listError;
  File file;
  // The whole file when it is small, else its first bytes when its type has
  // to be sniffed.
  std::string head;
  bool whole = false;
  // An embedded file stored compressed: the coding of `head` when it holds
  // the stored bytes, and whether the reply depends on Accept-Encoding.
  std::string encoding;
  bool varies = false;
};

Found failedWith(FileError e) {
  Found f;
  f.errnum = e.errnum;
  f.error = std::move(e.error);
  return f;
}

// pread until `length` bytes or the end of the file.
Result<std::size_t> readAt(int fd, char* buf, std::size_t length, std::int64_t offset) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, buf + got, length - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::wrap("read", Error(errnoText(errno))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// What the page cache holds of the `length` bytes at `offset`, read on the
// loop without waiting for the disk: the bytes read, or nullopt when none of
// them is cached (or the kernel cannot tell), which the workers read then.
std::optional<Result<std::size_t>> readCached(int fd, char* buf, std::size_t length, std::int64_t offset) {
#if defined(RWF_NOWAIT)
  iovec iov{buf, length};
  for (;;) {
    const ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(UnexpectedEofError());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return std::nullopt;
    return fail(Error::wrap("read", Error(errnoText(errno))));
  }
#else
  (void)fd, (void)buf, (void)length, (void)offset;
  return std::nullopt;
#endif
}

// The buffer the loop last read a small file into, kept for the next one
// (the loop serves files one after another): no allocation per request.
thread_local std::string spareHead;

void keepSpareHead(std::string&& head) {
  if (head.capacity() <= static_cast<std::size_t>(kSmallFile) + 1 && head.capacity() > spareHead.capacity()) {
    spareHead = std::move(head);
  }
}

// Room for n bytes that a read then fills: not zeroed first. (The room is
// made beforehand: g++ 12's resize_and_overwrite, when it grows the string,
// hands the callback the grown capacity rather than n.)
void makeRoom(std::string& s, std::size_t n) {
  s.reserve(n);
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

std::optional<Seconds> modTime(const struct stat& st) {
  if (st.st_mtim.tv_sec == 0) return std::nullopt;  // the zero time: no Last-Modified
  return Seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

// The folder's entries by name; a folder is one by its entry type (a link to
// a folder is listed as a file, as the peers' listing does).
Result<std::vector<Entry>> readEntries(int fd, const std::string& full) {
  int dupFd = ::dup(fd);
  if (dupFd < 0) return fail(pathError("readdirent", full, errno));
  DIR* d = ::fdopendir(dupFd);
  if (!d) {
    int err = errno;
    ::close(dupFd);
    return fail(pathError("readdirent", full, err));
  }
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(pathError("readdirent", full, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A folder is asked for with a final slash and a file without one; true when
// the request is redirected to the other form.
bool redirectForSlash(Found& out, bool isDir, const std::string& urlPath) {
  if (isDir && urlPath.back() != '/') {
    out.kind = Found::redirect;
    out.location = baseName(urlPath) + "/";
    return true;
  }
  if (!isDir && urlPath.back() == '/') {
    out.kind = Found::redirect;
    out.location = "../" + baseName(urlPath);
    return true;
  }
  return false;
}

// The blocking half of a request: open, stat, the redirect decision, the
// index page, the listing or a small file's content.
Found resolve(const Dir& dir, const std::string& name, const std::string& urlPath) {
  auto opened = dir.open(name);
  if (!opened) return failedWith(std::move(opened.error()));
  File f = std::move(*opened);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    int err = errno;
    return failedWith({err, pathError("stat", dir.fullName(name), err)});
  }
  bool isDir = S_ISDIR(st.st_mode);
  Found out;
  if (redirectForSlash(out, isDir, urlPath)) return out;
  std::string servedName = name;
  if (isDir) {
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndexPage;
    if (auto ff = dir.open(index)) {
      struct stat ist {};
      if (::fstat(ff->fd(), &ist) == 0) {
        f = std::move(*ff);
        st = ist;
        isDir = S_ISDIR(st.st_mode);
        servedName = index;
      }
    }
  }
  out.modtime = modTime(st);
  if (isDir) {
    out.kind = Found::listing;
    auto entries = readEntries(f.fd(), dir.fullName(servedName));
    if (entries) out.entries = std::move(*entries);
    else out.listError = std::move(entries.error());
    return out;
  }
  out.kind = Found::regular;
  out.name = baseName(servedName);
  out.size = static_cast<std::int64_t>(st.st_size);
  std::size_t want = 0;
  if (out.size <= kSmallFile) want = static_cast<std::size_t>(out.size);
  else if (typeByExtension(out.name).empty()) want = kSniffLen;
  if (want > 0) {
    makeRoom(out.head, want);
    auto n = readAt(f.fd(), out.head.data(), want, 0);
    if (!n) {
      out.kind = Found::failed;
      out.errnum = EIO;
      out.error = Error::wrap(dir.fullName(servedName), std::move(n.error()));
      return out;
    }
    out.head.resize(*n);
  }
  out.whole = out.size <= kSmallFile && static_cast<std::int64_t>(out.head.size()) == out.size;
  out.file = std::move(f);
  return out;
}

// resolve() for a regular file done on the loop when nothing of it can block:
// the path resolves from the kernel's caches, the attributes are taken as
// cached and the content is in the page cache. Anything else (a folder, a
// redirect, an error, a kernel without these calls) is left to resolve() on
// the workers, so a small file that is cached costs no trip to them.
// `name` is the request path cleaned (cleanPathLexical).
bool resolveCached(const Dir& dir, const std::string& name, const std::string& urlPath, Found& out) {
#if defined(SYS_openat2) && defined(RESOLVE_CACHED) && defined(RWF_NOWAIT) && defined(AT_STATX_DONT_SYNC)
  static std::atomic<bool> unsupported = false;
  if (unsupported.load(std::memory_order_relaxed) || urlPath.empty() || urlPath.back() == '/' || name.find('\0') != std::string::npos) {
    return false;
  }
  // Put together in a buffer the thread keeps: no allocation per request.
  static thread_local std::string full;
  dir.fullNameOfClean(name, full);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_CACHED;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, full.c_str(), &how, sizeof how));
  if (fd < 0) {
    if (errno == ENOSYS || errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
    return false;
  }
  File f(fd);
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME, &st) != 0 ||
      !S_ISREG(st.stx_mode)) {
    return false;
  }
  out.kind = Found::regular;
  out.name = baseName(name);
  out.size = static_cast<std::int64_t>(st.stx_size);
  if (st.stx_mtime.tv_sec != 0) out.modtime = Seconds(std::chrono::seconds(st.stx_mtime.tv_sec));
  std::size_t want = 0;
  if (out.size <= kSmallFile) want = static_cast<std::size_t>(out.size);
  else if (typeByExtension(out.name).empty()) want = kSniffLen;
  if (want > 0) {
    // All of it from the page cache, or the workers read it.
    out.head = std::move(spareHead);
    makeRoom(out.head, want);
    auto n = readCached(fd, out.head.data(), want, 0);
    if (!n || !*n || **n != want) return false;
  }
  out.whole = out.size <= kSmallFile;
  out.file = std::move(f);
  return true;
#else
  (void)dir, (void)name, (void)urlPath, (void)out;
  return false;
#endif
}

// A redirect relative to the request path, its query kept, with no body.
Task<Status> localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.url.rawQuery.empty()) location += "?" + r.url.rawQuery;
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
  co_return ok();
}


// (Not a coroutine of its own: the writer's write is awaited directly.)
Task<Status> writeBytes(ResponseWriter& w, std::string_view s) { return w.write(s); }

// Writes `length` bytes of the file from `start`: from memory when it is
// held whole, else in pieces of up to kReadChunk. A piece the page cache
// holds is read on the loop and written at once, while it is still in this
// core's cache (a worker's read would leave it in another's); once a piece
// has to come from the disk, the rest is read on the workers, each piece
// read while the one before it is written.
Task<Status> copyRange(ResponseWriter& w, const Found& f, std::int64_t start, std::int64_t length) {
  if (length <= 0) co_return ok();
  if (f.whole) {
    co_return co_await writeBytes(w, std::string_view(f.head).substr(static_cast<std::size_t>(start),
                                                                      static_cast<std::size_t>(length)));
  }
  const int fd = f.file.fd();
  const std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(length, kReadChunk));
  // The second buffer is made only when the workers read ahead into it.
  std::unique_ptr<char[]> buffers[2] = {std::make_unique_for_overwrite<char[]>(size), nullptr};
  std::int64_t offset = start;
  std::int64_t left = length;
  auto piece = [&] { return static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size))); };
  for (;;) {
    auto cached = readCached(fd, buffers[0].get(), piece(), offset);
    if (!cached) break;
    if (!*cached) co_return fail(cached->error());
    const std::size_t n = **cached;
    offset += static_cast<std::int64_t>(n);
    left -= static_cast<std::int64_t>(n);
    QRY_CO_CHECK(co_await writeBytes(w, std::string_view(buffers[0].get(), n)));
    if (left <= 0) co_return ok();
  }
  buffers[1] = std::make_unique_for_overwrite<char[]>(size);
  auto readChunk = [fd](char* buf, std::int64_t at, std::size_t n) {
    return [fd, buf, at, n]() -> Result<std::size_t> {
      QRY_TRY(auto got, readAt(fd, buf, n, at));
      if (got == 0) return fail(UnexpectedEofError());
      return got;
    };
  };
  int current = 0;
  // Jobs are named before they are awaited: g++ 12 destroys a capturing
  // temporary twice when it is built inside the co_await expression.
  auto first = readChunk(buffers[current].get(), offset, piece());
  auto chunk = co_await offload(std::move(first));
  while (true) {
    if (!chunk) co_return fail(chunk.error());
    std::string_view data(buffers[current].get(), *chunk);
    offset += static_cast<std::int64_t>(data.size());
    left -= static_cast<std::int64_t>(data.size());
    if (left <= 0) co_return co_await writeBytes(w, data);
    // Read ahead on a worker while this chunk goes out.
    auto ex = co_await asio::this_coro::executor;
    auto job = readChunk(buffers[1 - current].get(), offset, piece());
    auto readAhead = offload(std::move(job));
    auto sending = writeBytes(w, data);
    auto [order, writeError, st, readError, next] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(sending), asio::bind_executor(ex, asio::deferred)),
            asio::co_spawn(ex, std::move(readAhead), asio::bind_executor(ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (writeError) std::rethrow_exception(writeError);
    if (readError) std::rethrow_exception(readError);
    if (!st) co_return st;
    chunk = std::move(next);
    current = 1 - current;
  }
}

// The ranges as the parts of a multipart reply (apart from serveContent,
// whose frame every file request allocates, to keep that one small).
Task<Status> sendParts(ResponseWriter& w, const Found& f, const std::vector<ByteRange>& ranges,
                       const std::string& boundary, std::string_view ctype) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& ra = ranges[i];
    QRY_CO_CHECK(co_await writeBytes(w, partHeader(i == 0, boundary, ra, ctype, f.size)));
    QRY_CO_CHECK(co_await copyRange(w, f, ra.start, ra.length));
  }
  co_return co_await writeBytes(w, closingBoundary(boundary));
}

Task<Status> serveContent(ResponseWriter& w, const Request& r, Found& f) {
  setLastModified(w, f.modtime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, f.modtime, rangeHeader)) co_return ok();

  int code = 200;
  std::string_view ctype;  // static text, or the handler's own type copied
  std::string handlerType;
  if (!w.header().has("Content-Type")) {
    ctype = typeByExtension(f.name);
    if (ctype.empty()) ctype = detectContentType(std::string_view(f.head).substr(0, kSniffLen));
    w.header().set("Content-Type", ctype);
  } else {
    handlerType = std::string(w.header().get("Content-Type"));
    ctype = handlerType;
  }

  const std::int64_t size = f.size;
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().is(RangeNoOverlapError()) && size == 0) {
      // Some clients ask every request for a range; an empty file is sent whole.
      ranges = std::vector<ByteRange>{};
    } else {
      if (ranges.error().is(RangeNoOverlapError())) w.header().set("Content-Range", fmt::format("bytes */{}", size));
      co_return co_await error(w, ranges.error().message(), 416);
    }
  }
  std::int64_t sum = 0;
  for (const auto& ra : *ranges) sum += ra.length;
  // Ranges that together ask for more than the file, or more ranges than any
  // reader needs, are a dumb client or an attack: the whole file instead.
  if (sum > size || ranges->size() > kMaxRanges) ranges->clear();

  std::int64_t sendSize = size;
  std::string boundary;
  if (ranges->size() == 1) {
    const auto& ra = ranges->front();
    sendSize = ra.length;
    code = 206;
    w.header().set("Content-Range", contentRange(ra, size));
  } else if (ranges->size() > 1) {
    boundary = randomBoundary();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      sendSize += static_cast<std::int64_t>(partHeader(i == 0, boundary, (*ranges)[i], ctype, size).size()) +
                  (*ranges)[i].length;
    }
    sendSize += static_cast<std::int64_t>(closingBoundary(boundary).size());
    code = 206;
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  // Stored compressed bytes go out whole: no ranges offered for them.
  if (f.encoding.empty()) w.header().set("Accept-Ranges", "bytes");
  if (w.header().get("Content-Encoding").empty() || !f.encoding.empty()) {
    w.header().set("Content-Length", std::to_string(sendSize));
  }
  w.writeHeader(code);
  if (r.method == "HEAD"sv) co_return ok();

  if (ranges->size() <= 1) {
    std::int64_t start = ranges->empty() ? 0 : ranges->front().start;
    // A file held whole goes out from memory, as copyRange would send it
    // (without that coroutine's large frame).
    if (f.whole && sendSize > 0) {
      co_return co_await writeBytes(w, std::string_view(f.head).substr(static_cast<std::size_t>(start),
                                                                       static_cast<std::size_t>(sendSize)));
    }
    co_return co_await copyRange(w, f, start, sendSize);
  }
  co_return co_await sendParts(w, f, *ranges, boundary, ctype);
}

Task<Status> dirList(ResponseWriter& w, const Found& f) {
  if (f.listError) {
    stdLog(fmt::format("http: error reading directory: {}", f.listError->message()));
    co_return co_await error(w, "Error reading directory", 500);
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (const auto& e : f.entries) {
    std::string name = e.name + (e.dir ? "/" : "");
    Url u;
    u.path = name;
    out += fmt::format("<a href=\"{}\">{}</a>\n", u.string(), htmlEscape(name));
  }
  out += "</pre>\n";
  co_return co_await writeBytes(w, out);
}

// The request path as the file server reads it: always absolute.
void absolutePath(Request& r) {
  if (!r.url.path.starts_with('/')) r.url.path = "/" + r.url.path;
}

// The cleaned name looked up into `out` on the worker pool, once the
// kernel's caches could not tell (resolveCached); a failed trip there is a
// failure (500) like any other.
Task<void> resolveOnWorkers(const Dir& root, std::string name, const std::string& urlPath, Found& out) {
  out = Found();
  auto job = [root, name = std::move(name), urlPath] { return resolve(root, name, urlPath); };
  auto found = co_await offload(std::move(job));
  out = found ? std::move(*found) : failedWith({EIO, std::move(found.error())});
}

// Looks the path up into `out` (new), from the kernel's caches or on the
// worker pool.
Task<void> lookUp(const Dir& root, const std::string& urlPath, Found& out) {
  std::string name = cleanPathLexical(urlPath);
  if (resolveCached(root, name, urlPath, out)) co_return;
  co_await resolveOnWorkers(root, std::move(name), urlPath, out);
}

Task<Status> serveFound(ResponseWriter& w, const Request& r, Found& f) {
  switch (f.kind) {
    case Found::failed: {
      auto e = toHttpError(f.errnum);
      co_return co_await error(w, e.text, e.status);
    }
    case Found::redirect: co_return co_await localRedirect(w, r, f.location);
    case Found::listing:
      if (checkIfModifiedSince(r, f.modtime) == Cond::no) {
        writeNotModified(w);
        co_return ok();
      }
      setLastModified(w, f.modtime);
      co_return co_await dirList(w, f);
    case Found::regular: co_return co_await serveContent(w, r, f);
  }
  co_return ok();
}

class FileServer final : public Handler {
 public:
  explicit FileServer(Dir root) : root_(std::move(root)) {}

  Task<Status> serveHttp(ResponseWriter& w, Request& r) override {
    absolutePath(r);
    // A request for an index page is sent to its folder before anything is opened.
    if (r.url.path.ends_with(kIndexPage)) co_return co_await localRedirect(w, r, "./");
    // lookUp and serveFound spelled out: a file the kernel's caches hold,
    // the common case, costs no coroutine of either.
    Found found;
    std::string name = cleanPathLexical(r.url.path);
    if (!resolveCached(root_, name, r.url.path, found)) co_await resolveOnWorkers(root_, std::move(name), r.url.path, found);
    if (found.kind == Found::regular) {
      Status st = co_await serveContent(w, r, found);
      keepSpareHead(std::move(found.head));
      co_return st;
    }
    co_return co_await serveFound(w, r, found);
  }

 private:
  Dir root_;
};

// A request's path looked up in an embedded tree, by the rules of resolve().
Found resolveEmbedded(const EmbeddedTree& tree, const std::string& name, const std::string& urlPath,
                      bool storedOk) {
  std::string rel = name == "/" ? std::string() : name.substr(1);
  const EmbeddedFile* file = rel.empty() ? nullptr : tree.file(rel);
  bool isDir = !file && tree.isDir(rel);
  if (!file && !isDir) return failedWith({ENOENT, Error("open " + name + ": file does not exist")});
  Found out;
  if (redirectForSlash(out, isDir, urlPath)) return out;
  std::string servedName = name;
  if (isDir) {
    std::string index = rel.empty() ? std::string(kIndexPage.substr(1)) : rel + std::string(kIndexPage);
    if (const EmbeddedFile* ff = tree.file(index)) {
      file = ff;
      servedName = "/" + index;
    } else {
      out.kind = Found::listing;
      out.entries = tree.list(rel);
      return out;
    }
  }
  out.kind = Found::regular;
  out.name = baseName(servedName);
  out.varies = file->gzip;
  // A type sniffed from the content needs the file itself, not its stored bytes.
  if (file->gzip && storedOk && !typeByExtension(out.name).empty()) {
    out.head = std::string(file->data);
    out.encoding = "gzip";
  } else {
    auto bytes = tree.contents(*file);
    if (!bytes) return failedWith({EIO, Error::wrap(servedName, std::move(bytes.error()))});
    out.head = **bytes;
  }
  out.size = static_cast<std::int64_t>(out.head.size());
  out.whole = true;
  return out;
}

class EmbeddedFileServer final : public Handler {
 public:
  explicit EmbeddedFileServer(EmbeddedTree tree) : tree_(std::move(tree)) {}

  Task<Status> serveHttp(ResponseWriter& w, Request& r) override {
    absolutePath(r);
    if (r.url.path.ends_with(kIndexPage)) co_return co_await localRedirect(w, r, "./");
    bool storedOk = acceptsGzip(r) && r.header.get("Range").empty();
    Found found = resolveEmbedded(tree_, cleanPathLexical(r.url.path), r.url.path, storedOk);
    if (found.varies) w.header().set("Vary", "Accept-Encoding");
    if (!found.encoding.empty()) w.header().set("Content-Encoding", found.encoding);
    co_return co_await serveFound(w, r, found);
  }

 private:
  EmbeddedTree tree_;
};

// The blocking half of sendDocument: open, stat and the first read.
Found openDocument(const Dir& dir, const std::string& name) {
  auto opened = dir.open(name);
  if (!opened) return failedWith(std::move(opened.error()));
  File f = std::move(*opened);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return failedWith({errno, pathError("stat", dir.fullName(name), errno)});
  if (S_ISDIR(st.st_mode)) return failedWith({EISDIR, pathError("read", dir.fullName(name), EISDIR)});
  Found out;
  out.kind = Found::regular;
  out.size = static_cast<std::int64_t>(st.st_size);
  std::size_t want = out.size <= kSmallFile ? static_cast<std::size_t>(out.size) : kSniffLen;
  out.head.resize(want);
  auto n = readAt(f.fd(), out.head.data(), want, 0);
  if (!n) return failedWith({EIO, Error::wrap(dir.fullName(name), std::move(n.error()))});
  out.head.resize(*n);
  out.whole = out.size <= kSmallFile && static_cast<std::int64_t>(out.head.size()) == out.size;
  out.file = std::move(f);
  return out;
}

}  // namespace

Task<std::optional<Error>> sendDocument(ResponseWriter& w, const Request& r, const Dir& root, std::string_view name,
                                        int status) {
  auto job = [root, name = std::string(name)] { return openDocument(root, name); };
  auto found = co_await offload(std::move(job));
  if (!found) co_return found.error();
  Found& f = *found;
  if (f.kind == Found::failed) co_return std::move(*f.error);
  if (!w.header().has("Content-Type")) {
    w.header().set("Content-Type", detectContentType(std::string_view(f.head).substr(0, kSniffLen)));
  }
  w.header().set("Content-Length", std::to_string(f.size));
  w.writeHeader(status);
  if (r.method != "HEAD"sv) (void)co_await copyRange(w, f, 0, f.size);
  co_return std::nullopt;
}

HandlerPtr fileServer(Dir root) { return std::make_shared<FileServer>(std::move(root)); }

HandlerPtr fileServer(EmbeddedTree tree) { return std::make_shared<EmbeddedFileServer>(std::move(tree)); }

struct Lookup::State {
  Found found;
};

Task<Lookup> Lookup::of(const Dir& root, std::string_view urlPath) {
  std::string path = urlPath.starts_with('/') ? std::string(urlPath) : "/" + std::string(urlPath);
  auto state = std::make_shared<State>();
  co_await lookUp(root, path, state->found);
  co_return Lookup(std::move(state));
}

const Error* Lookup::error() const {
  const Found& f = state_->found;
  return f.kind == Found::failed && f.error ? &*f.error : nullptr;
}

bool Lookup::listing() const { return state_->found.kind == Found::listing; }

Task<Status> Lookup::serve(ResponseWriter& w, Request& r) {
  absolutePath(r);
  if (r.url.path.ends_with(kIndexPage)) co_return co_await localRedirect(w, r, "./");
  co_return co_await serveFound(w, r, state_->found);
}

}  // namespace qrytide::platform::http
