// The inspector's files and folders (this folder's own machinery): the
// remembered folders, time-stamped names, exclusively created 0600 files,
// their writes on the worker pool, and the store's lock and bookkeeping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"
#include "platform/timefmt.h"

namespace qrytide::inspector {

using platform::Result;
using platform::Status;

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// The folders Init made, or empty before it.
struct Folders {
  std::string requests;
  std::string response;
  std::string assets;
};
Folders folders();

// Guards the list of captures and every change to a stored capture.
platform::Mutex& storeMutex();

struct HttpRequest;
struct HttpResponse;
// Adds a replay's answer to its capture under the store mutex and drops the
// oldest captures beyond the bounds; when the capture has left the store
// meanwhile (dropped or reset), the answer's file is removed instead.
platform::Task<void> storeAnswer(std::shared_ptr<HttpRequest> r, HttpResponse response);
// Removes the files on a worker, ignoring failures.
platform::Task<void> removeFiles(std::vector<std::string> paths);
// Deletes a folder tree, ignoring failures. Blocking; runs on a worker (tests
// wrap it to look at the folders while a deletion runs).
extern std::function<void(const std::string&)> removeTree;
// When set, called with the file's path before each write of a capture file,
// on the thread that writes (tests watch which threads write, and when).
extern std::function<void(const std::string&)> beforeWrite;

// "2024-05-01_17:03:09.5": the local date and time, the fraction of a
// second without trailing zeros and left out when zero.
std::string timeStamp(const platform::Time& t);
// The tuple with every ":" replaced by "-".
std::string flatTuple(std::string_view tuple);
// "<folder>/<prefix>-<stamp><suffix>".
std::string stampedName(const std::string& folder, std::string_view prefix, std::string_view suffix,
                        const platform::Time& t);

using NowFunc = std::function<platform::Time()>;

// The piece a file is read and copied in.
inline constexpr std::size_t kCopyChunk = 64 << 10;

// An open file descriptor, closed when dropped. Its calls block: the loop
// hands a CaptureFile (held by a shared pointer) to a worker and leaves it
// alone until the worker's result is back, so one thread uses it at a time
// and a write still running keeps its file open.
class CaptureFile {
 public:
  CaptureFile() = default;
  CaptureFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  CaptureFile(CaptureFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), written_(std::exchange(o.written_, 0)) {}
  CaptureFile& operator=(CaptureFile&& o) noexcept;
  ~CaptureFile();

  // Creates the path exclusively with mode 0600, open for writing and reading.
  static Result<CaptureFile> create(const std::string& path);
  // Creates "<folder>/<prefix>-<stamp><suffix>" exclusively with mode 0600,
  // starting with `path` when given; a name that exists takes a new reading
  // of the clock, so captures made within one clock tick never share a file.
  static Result<CaptureFile> createStamped(const std::string& folder, std::string_view prefix,
                                           std::string_view suffix, std::string path = {},
                                           const NowFunc& now = platform::Time::now);
  static Result<CaptureFile> openRead(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  Status write(std::string_view bytes);
  // Some bytes, or EofError at the end.
  Result<std::size_t> read(std::span<char> buf);
  // Copies the rest of this file to the sink in pieces of at most `chunk`
  // bytes read, HTML-escaped when asked (escaping looks at one byte at a
  // time, so a piece is at most five times a chunk whatever the file's size).
  using Sink = std::function<Status(std::string_view)>;
  Status copyTo(const Sink& to, bool escape = false, std::size_t chunk = kCopyChunk);
  Status copyTo(CaptureFile& to, bool escape = false);
  // The bytes written through this object.
  std::uint64_t written() const { return written_; }
  Status sync();
  Status rewind();
  Status close();

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t written_ = 0;
};

using CaptureFilePtr = std::shared_ptr<CaptureFile>;

// CaptureFile::createStamped on a worker.
platform::Task<Result<CaptureFilePtr>> createOnWorker(std::string folder, std::string prefix, std::string suffix,
                                                      std::string path = {});
// One write of the file on a worker, with its own copy of the bytes. Awaited
// write by write, a file's writes happen in order, one at a time, and never
// on the loop.
platform::Task<Status> writeOnWorker(CaptureFilePtr file, std::string bytes);

// HTML-escaped text: & < > " ' as entities, NUL as U+FFFD.
std::string escapeHtml(std::string_view s);

}  // namespace qrytide::inspector
