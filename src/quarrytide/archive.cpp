#include "quarrytide/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace qrytide::quarrytide {

namespace {

using platform::Error;
using platform::Result;
using platform::fail;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string readerError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

std::string_view lastElement(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  if (!p) p = archive_entry_pathname_utf8(e);
  std::string_view path = p ? p : "";
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads the current entry's data, at most `limit` bytes; more is an error.
Result<std::string> readEntry(archive* a, std::size_t limit, std::string_view prefix) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return fail(std::string(prefix) + readerError(a, "read error"));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return fail(std::string(prefix) + "executable larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Executable> unpackZip(std::string_view data) {
  static constexpr std::string_view kPrefix = "zip: ";
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail("zip: not a valid zip file");
  }
  for (bool first = true;; first = false) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return fail("could not find executable in zip");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      if (first) return fail("zip: not a valid zip file");
      return fail(std::string(kPrefix) + readerError(a.get(), "read error"));
    }
    if (lastElement(e) != "qrytide.exe") continue;

    // Exactly the recorded size: a shorter entry is a damaged archive.
    auto size = archive_entry_size(e);
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxExecutableSize) {
      return fail(std::string(kPrefix) + "executable larger than " +
                  std::to_string(kMaxExecutableSize) + " bytes");
    }
    QRY_TRY(auto contents, readEntry(a.get(), static_cast<std::size_t>(size), kPrefix));
    if (contents.size() != static_cast<std::size_t>(size)) return fail(platform::UnexpectedEofError());
    return Executable{std::string(lastElement(e)), std::move(contents)};
  }
}

Result<Executable> unpackTarGz(std::string_view data) {
  static constexpr std::size_t kGzipHeaderSize = 10;
  // The gzip reader comes first: data that is not gzip is refused as such,
  // not read as an uncompressed tar.
  if (data.size() < kGzipHeaderSize || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return fail("gzip: invalid header");
  }
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Opening already reads ahead; a stream cut after its gzip header fails
  // here, and like any failure while looking it means no executable.
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail("could not executable in tarball");
  }
  for (;;) {
    archive_entry* e = nullptr;
    // Any failure while looking, the end of the archive included, means the
    // executable is not there.
    int rc = archive_read_next_header(a.get(), &e);
    if ((rc != ARCHIVE_OK && rc != ARCHIVE_WARN) || e == nullptr) {
      return fail("could not executable in tarball");
    }
    if (archive_entry_filetype(e) != AE_IFREG || lastElement(e) != "qrytide") continue;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(kMaxExecutableSize)) {
      return fail("tar: executable larger than " + std::to_string(kMaxExecutableSize) + " bytes");
    }
    QRY_TRY(auto contents, readEntry(a.get(), kMaxExecutableSize, "tar: "));
    return Executable{std::string(lastElement(e)), std::move(contents)};
  }
}

}  // namespace qrytide::quarrytide
