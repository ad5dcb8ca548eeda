// Release archives made in the test: gzip-compressed tar and zip, written
// with libarchive.
#pragma once

#include <string>
#include <vector>

namespace qrytide::testing {

struct ArchiveEntry {
  enum class Type { file, directory, symlink };
  std::string path;
  std::string contents;  // the link target for a symlink
  Type type = Type::file;
  int mode = 0755;
};

std::string makeTarGz(const std::vector<ArchiveEntry>& entries);
std::string makeZip(const std::vector<ArchiveEntry>& entries);

}  // namespace qrytide::testing
