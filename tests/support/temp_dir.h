// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qrytide::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// The permission bits of a file or folder (0600), or -1 when it is missing.
int fileMode(const std::string& path);
// The names in a folder, sorted (none when it cannot be read).
std::vector<std::string> folderNames(const std::string& path);

}  // namespace qrytide::testing
