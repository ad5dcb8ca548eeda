#include "platform/http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/http/cookie.h"
#include "platform/http/reply.h"
#include "platform/http/url.h"
#include "platform/loop.h"
#include "platform/syserror.h"

namespace qrytide::platform::http {

// Offsets and sizes are 64-bit on every target (the 32-bit one builds with
// _FILE_OFFSET_BITS=64), so files past 4 GiB are served whole and in ranges.
static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

namespace {

constexpr std::size_t kSniffLen = 512;
// A file up to this size is read in the same trip to the workers as its open
// and stat.
constexpr std::int64_t kSmallFile = 64 << 10;
// A bigger one is streamed in reads of this size, each on a worker, with the
// next read under way while the last one is written.
constexpr std::size_t kReadChunk = 256 << 10;
constexpr std::string_view kIndexPage = "/index.html";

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

std::string Dir::fullName(std::string_view name) const {
  std::string clean = cleanPathLexical("/" + std::string(name));
  std::string base = root_;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (clean == "/") return base;
  return base == "/" ? clean : base + clean;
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

const Error& RangeNoOverlapError() {
  static const Error e = Error::sentinel("invalid range: failed to overlap");
  return e;
}

namespace {

// Go's strconv.ParseInt for base 10 (an optional sign, no blanks).
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<ByteRange>> parseRange(std::string_view s, std::int64_t size) {
  if (s.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return fail("invalid range");
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  std::string_view rest = s.substr(kPrefix.size());
  while (true) {
    auto comma = rest.find(',');
    std::string_view ra = trimSpaceTab(rest.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return fail("invalid range");
      std::string_view start = trimSpaceTab(ra.substr(0, dash));
      std::string_view end = trimSpaceTab(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-N": the last N bytes.
        if (end.empty() || end.front() == '-') return fail("invalid range");
        auto n = parseInt(end);
        if (!n || *n < 0) return fail("invalid range");
        std::int64_t i = std::min(*n, size);
        r.start = size - i;
        r.length = size - r.start;
        ranges.push_back(r);
      } else {
        auto i = parseInt(start);
        if (!i || *i < 0) return fail("invalid range");
        if (*i >= size) {
          noOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseInt(end);
            if (!e || r.start > *e) return fail("invalid range");
            std::int64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return fail(RangeNoOverlapError());
  return ranges;
}

namespace {

using namespace std::string_view_literals;

// The peers' built-in types, and the common ones a system type list adds
// (the binary reads no such list). Text types carry their charset.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".text", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttc", "font/collection"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

}  // namespace

std::string_view typeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

namespace {

using Seconds = std::chrono::sys_seconds;

// path.Base: the last element, trailing slashes ignored; "/" for a root.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

struct Entry {
  std::string name;
  bool dir = false;
};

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
  if (isDir && urlPath.back() != '/') {
    out.kind = Found::redirect;
    out.location = baseName(urlPath) + "/";
    return out;
  }
  if (!isDir && urlPath.back() == '/') {
    out.kind = Found::redirect;
    out.location = "../" + baseName(urlPath);
    return out;
  }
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
    out.head.resize(want);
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

// A redirect relative to the request path, its query kept, with no body.
Task<Status> localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.url.rawQuery.empty()) location += "?" + r.url.rawQuery;
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
  co_return ok();
}

enum class Cond { none, yes, no };

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// An entity tag at the start of s ("x" or W/"x") and what follows it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimBlanks(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of tags; `*` gives `onStar`, a match gives `onMatch`.
template <class Match>
Cond matchList(std::string_view list, Cond onStar, Cond onMatch, Cond otherwise, Match match) {
  while (true) {
    list = trimBlanks(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onStar;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  auto im = r.header.get("If-Match");
  if (im.empty()) return Cond::none;
  auto etag = w.header().get("Etag");
  return matchList(im, Cond::yes, Cond::yes, Cond::no, [&](std::string_view t) { return etagStrongMatch(t, etag); });
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  auto inm = r.header.get("If-None-Match");
  if (inm.empty()) return Cond::none;
  auto etag = w.header().get("Etag");
  return matchList(inm, Cond::no, Cond::no, Cond::yes, [&](std::string_view t) { return etagWeakMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, std::optional<Seconds> modtime) {
  auto ius = r.header.get("If-Unmodified-Since");
  if (ius.empty() || !modtime) return Cond::none;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::none;
  return *modtime <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, std::optional<Seconds> modtime) {
  if (!isGetOrHead(r)) return Cond::none;
  auto ims = r.header.get("If-Modified-Since");
  if (ims.empty() || !modtime) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  return *modtime <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(ResponseWriter& w, const Request& r, std::optional<Seconds> modtime) {
  if (!isGetOrHead(r)) return Cond::none;
  auto ir = r.header.get("If-Range");
  if (ir.empty()) return Cond::none;
  if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
    return etagStrongMatch(tag, w.header().get("Etag")) ? Cond::yes : Cond::no;
  }
  if (!modtime) return Cond::no;
  auto t = parseHttpDate(ir);
  return t && *t == *modtime ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

void setLastModified(ResponseWriter& w, std::optional<Seconds> modtime) {
  if (modtime) w.header().set("Last-Modified", httpDate(*modtime));
}

// The preconditions in the order RFC 7232 section 6 gives them. True when
// they answered the request; `range` is the Range header still in force.
bool checkPreconditions(ResponseWriter& w, const Request& r, std::optional<Seconds> modtime, std::string& range) {
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::none) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::no) {
    w.writeHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::no:
      if (isGetOrHead(r)) writeNotModified(w);
      else w.writeHeader(412);
      return true;
    case Cond::none:
      if (checkIfModifiedSince(r, modtime) == Cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::yes: break;
  }
  range = std::string(r.header.get("Range"));
  if (!range.empty() && checkIfRange(w, r, modtime) == Cond::no) range.clear();
  return false;
}

std::string contentRange(const ByteRange& ra, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

std::string randomBoundary() {
  std::array<std::uint8_t, 30> buf{};
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
  return hexEncode(buf);
}

// A part's opening in a multipart/byteranges body, its header fields sorted.
std::string partHeader(bool first, const std::string& boundary, const ByteRange& ra, std::string_view ctype,
                       std::int64_t size) {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n", boundary,
                     contentRange(ra, size), ctype);
}
std::string closingBoundary(const std::string& boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

Task<Status> writeBytes(ResponseWriter& w, std::string_view s) {
  co_return co_await w.write(std::as_bytes(std::span(s.data(), s.size())));
}

// Writes `length` bytes of the file from `start`: from memory when it is
// held whole, else in large reads on the workers, the next one running while
// the last is written.
Task<Status> copyRange(ResponseWriter& w, const Found& f, std::int64_t start, std::int64_t length) {
  if (length <= 0) co_return ok();
  if (f.whole) {
    co_return co_await writeBytes(w, std::string_view(f.head).substr(static_cast<std::size_t>(start),
                                                                      static_cast<std::size_t>(length)));
  }
  const int fd = f.file.fd();
  auto readChunk = [fd](std::int64_t offset, std::int64_t left) {
    return [fd, offset, left]() -> Result<std::string> {
      std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(left, kReadChunk)), '\0');
      QRY_TRY(auto n, readAt(fd, buf.data(), buf.size(), offset));
      if (n == 0) return fail(UnexpectedEofError());
      buf.resize(n);
      return buf;
    };
  };
  std::int64_t offset = start;
  std::int64_t left = length;
  // Jobs are named before they are awaited: g++ 12 destroys a capturing
  // temporary twice when it is built inside the co_await expression.
  auto first = readChunk(offset, left);
  auto chunk = co_await offload(std::move(first));
  while (true) {
    if (!chunk) co_return fail(chunk.error());
    std::string data = std::move(*chunk);
    offset += static_cast<std::int64_t>(data.size());
    left -= static_cast<std::int64_t>(data.size());
    if (left <= 0) co_return co_await writeBytes(w, data);
    // Read ahead on a worker while this chunk goes out.
    auto ex = co_await asio::this_coro::executor;
    auto job = readChunk(offset, left);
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
  }
}

Task<Status> serveContent(ResponseWriter& w, const Request& r, Found& f) {
  setLastModified(w, f.modtime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, f.modtime, rangeHeader)) co_return ok();

  int code = 200;
  std::string ctype;
  if (!w.header().has("Content-Type")) {
    ctype = std::string(typeByExtension(f.name));
    if (ctype.empty()) ctype = detectContentType(std::string_view(f.head).substr(0, kSniffLen));
    w.header().set("Content-Type", ctype);
  } else {
    ctype = std::string(w.header().get("Content-Type"));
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
  // Ranges that together ask for more than the file are a dumb client or an
  // attack: the whole file instead.
  if (sum > size) ranges->clear();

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
  w.header().set("Accept-Ranges", "bytes");
  if (w.header().get("Content-Encoding").empty()) w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  if (r.method == "HEAD") co_return ok();

  if (ranges->size() <= 1) {
    std::int64_t start = ranges->empty() ? 0 : ranges->front().start;
    co_return co_await copyRange(w, f, start, sendSize);
  }
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const auto& ra = (*ranges)[i];
    QRY_CO_CHECK(co_await writeBytes(w, partHeader(i == 0, boundary, ra, ctype, size)));
    QRY_CO_CHECK(co_await copyRange(w, f, ra.start, ra.length));
  }
  co_return co_await writeBytes(w, closingBoundary(boundary));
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

class FileServer final : public Handler {
 public:
  explicit FileServer(Dir root) : root_(std::move(root)) {}

  Task<Status> serveHttp(ResponseWriter& w, Request& r) override {
    if (!r.url.path.starts_with('/')) r.url.path = "/" + r.url.path;
    const std::string urlPath = r.url.path;
    if (urlPath.ends_with(kIndexPage)) co_return co_await localRedirect(w, r, "./");
    std::string name = cleanPathLexical(urlPath);
    auto job = [root = root_, name, urlPath] { return resolve(root, name, urlPath); };
    auto found = co_await offload(std::move(job));
    if (!found) co_return co_await error(w, "500 Internal Server Error", 500);
    Found& f = *found;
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

 private:
  Dir root_;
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
  if (r.method != "HEAD") (void)co_await copyRange(w, f, 0, f.size);
  co_return std::nullopt;
}

HandlerPtr fileServer(Dir root) { return std::make_shared<FileServer>(std::move(root)); }

}  // namespace qrytide::platform::http
