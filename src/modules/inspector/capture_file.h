// The inspector's files and folders (this folder's own machinery): the
// remembered folders, time-stamped names, exclusively created 0600 files and
// the store's lock.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// "2024-05-01_17:03:09.5": the local date and time, the fraction of a
// second without trailing zeros and left out when zero.
std::string timeStamp(const platform::Time& t);
// The tuple with every ":" replaced by "-".
std::string flatTuple(std::string_view tuple);
// "<folder>/<prefix>-<stamp><suffix>".
std::string stampedName(const std::string& folder, std::string_view prefix, std::string_view suffix,
                        const platform::Time& t);

using NowFunc = std::function<platform::Time()>;

// An open file descriptor, closed when dropped.
class CaptureFile {
 public:
  CaptureFile() = default;
  CaptureFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  CaptureFile(CaptureFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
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
  Result<std::string> readAll();
  // Copies the rest of this file to the other one.
  Status copyTo(CaptureFile& to);
  Status sync();
  Status rewind();
  Status close();

 private:
  int fd_ = -1;
  std::string path_;
};

// HTML-escaped text: & < > " ' as entities, NUL as U+FFFD.
std::string escapeHtml(std::string_view s);

}  // namespace qrytide::inspector
