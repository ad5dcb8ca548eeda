// The static file server over a folder, with the file rules of the peers'
// HTTP stack: the request path cleaned as an absolute path below the root,
// "/index.html" and trailing-slash redirects, a folder's index.html or a
// listing, types by extension or by sniffing, Last-Modified and the
// conditional headers, single and multipart byte ranges, HEAD.
//
//   http::Dir root("/srv/www");
//   auto files = http::fileServer(root);
//   co_await files->serveHttp(w, r);
//
// The same rules serve files built into the binary (EmbeddedTree below).
//
// File work that may wait for the disk runs on the worker pool: a request's
// open, stat and (for a small file) read take one trip there, and a big file
// is streamed in large reads, so a slow disk never holds up the loop. What
// the kernel's caches hold is read on the loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/embed.h"
#include "platform/error.h"
#include "platform/http/request.h"

namespace qrytide::platform::http {

// An open file or folder; closed with the object.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// A failed file-system call: its text ("open /srv/www/x: no such file or
// directory") and the errno value behind it, which decides the status.
struct FileError {
  int errnum;
  Error error;
};

// A folder as the root in which request paths are opened. A name is made
// absolute and cleaned before it is joined to the root, so no name reaches
// above the root; symbolic links placed below the root by its owner are
// followed. A name holding a NUL byte opens nothing.
class Dir {
 public:
  // An empty root is the working folder.
  explicit Dir(std::string root);
  const std::string& root() const { return root_; }

  // The root joined with the cleaned name.
  std::string fullName(std::string_view name) const;
  // fullName of a name that is absolute and clean already (cleanPathLexical's
  // output), put in `out`.
  void fullNameOfClean(std::string_view clean, std::string& out) const;
  // Blocking: run it through offload from the loop. A path through a file
  // ("/a.txt/b") is reported as not existing.
  std::expected<File, FileError> open(std::string_view name) const;

 private:
  std::string root_;
};

// "404 page not found" (404) for a missing file, "403 Forbidden" (403) when
// access is denied, else "500 Internal Server Error" (500).
struct HttpError {
  std::string_view text;
  int status;
};
HttpError toHttpError(int errnum);

// The handler serving the files below the root.
HandlerPtr fileServer(Dir root);

// One name of a folder listing.
struct DirEntry {
  std::string name;
  bool dir = false;
};

// Files built into the binary (platform/embed.h), read-only, served like a
// folder by the same rules: the folders are the prefixes of the files'
// paths, and nothing has a modification time. A file stored gzipped goes out
// as stored ("Content-Encoding: gzip") to a request that accepts gzip and
// asks for no range; any other request gets the file itself, inflated once
// and kept.
//
//   auto assets = http::EmbeddedTree(staticFiles()).sub("htdocs");
//   if (assets) handler = http::fileServer(std::move(*assets));
class EmbeddedTree {
 public:
  explicit EmbeddedTree(std::span<const EmbeddedFile> files);
  // The files below the folder, by their paths from there; fails with
  // "open <folder>: file does not exist" when no file lies below it.
  Result<EmbeddedTree> sub(std::string_view folder) const;

  // A file by its cleaned path from the top ("css/a.css"); null when absent.
  const EmbeddedFile* file(std::string_view name) const;
  // Whether the cleaned path is a folder ("" and "css" for "css/a.css").
  bool isDir(std::string_view name) const;
  // A folder's files and folders by name.
  std::vector<DirEntry> list(std::string_view name) const;
  // The file's own bytes; inflated on first use, then shared.
  Result<std::shared_ptr<const std::string>> contents(const EmbeddedFile& file) const;

  struct Cache;

 private:
  EmbeddedTree(std::span<const EmbeddedFile> files, std::string prefix, std::shared_ptr<Cache> cache);
  std::span<const EmbeddedFile> files_;
  std::string prefix_;  // "" or "folder/"
  std::shared_ptr<Cache> cache_;
};

HandlerPtr fileServer(EmbeddedTree tree);

// Whether the request's Accept-Encoding takes gzip (gzip, x-gzip or *, with
// a weight above 0).
bool acceptsGzip(const Request& r);

// A request's path looked up below the root: opened and examined once (on
// the worker pool), then answered from that descriptor as the file server
// would. Lets a caller act on a path that does not open without opening a
// served file twice.
//
//   auto found = co_await http::Lookup::of(root, r.url.path);
//   if (!found.error()) co_return co_await found.serve(w, r);
class Lookup {
 public:
  static Task<Lookup> of(const Dir& root, std::string_view urlPath);
  // Why the path does not open (as a file or a folder); null when it does.
  const Error* error() const;
  // A folder without an index.html: answered with a listing.
  bool listing() const;
  // The file server's answer to the request from what was found: the file,
  // a folder's index.html or listing, a redirect, or the error's status.
  Task<Status> serve(ResponseWriter& w, Request& r);

  struct State;

 private:
  explicit Lookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sends the named file below the root as the whole reply with the status,
// its type (unless one is set) sniffed from its first bytes rather than taken
// from its name, streamed as the file server streams. Returns the error when
// the file does not open or is a folder (nothing is written then); a write
// that fails later ends the connection, which the server sees.
Task<std::optional<Error>> sendDocument(ResponseWriter& w, const Request& r, const Dir& root, std::string_view name,
                                        int status);

// One byte range of a file.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges a Range header asks of a body of `size` bytes (none for an
// empty header). A malformed header fails with "invalid range"; one whose
// ranges all start past the end (or ask for the last 0 bytes) fails with
// RangeNoOverlapError().
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size);
const Error& RangeNoOverlapError();  // "invalid range: failed to overlap"

// The type the built-in table gives a file name's extension, matched
// without regard to case ("text/css; charset=utf-8"), or empty text.
std::string_view typeByExtension(std::string_view name);

}  // namespace qrytide::platform::http
