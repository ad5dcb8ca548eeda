/*
 * Builds an archive entirely in memory: libarchive hands each block of output to a callback, which
 * appends it to a string. The tar and zip makers share one writer, and only the format and filter
 * chosen before opening differ. Entries are written in the order given.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace qrytide::testing {

namespace {

// Returning n tells libarchive that the whole block was taken.
la_ssize_t appendOut(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string write(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // With 1, the last block is not padded, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendOut, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, which is written ahead of the contents.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        break;
      case ArchiveEntry::Type::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.contents.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.type == ArchiveEntry::Type::file) archive_write_data(a, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  // Closing flushes buffered data and the archive's trailer into out, so the string is complete
  // only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string makeTarGz(const std::vector<ArchiveEntry>& entries) { return write(entries, false); }
std::string makeZip(const std::vector<ArchiveEntry>& entries) { return write(entries, true); }


}  // namespace qrytide::testing
