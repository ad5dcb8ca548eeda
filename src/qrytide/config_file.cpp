/*
 * Prepares the place on disk for a configuration file: works out its folder, creates that folder
 * when missing and moves an older file aside. The functions keep no state and report failure
 * through the returned status.
 */
#include "qrytide/config_file.h"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http/url.h"

namespace qrytide {

namespace {
constexpr mode_t kConfigDirMode = 0700;
}  // namespace

std::string ConfigDirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash stays in the cut, so "/config.json" passes "/" on and not an empty text.
  return platform::http::cleanPathLexical(path.substr(0, slash + 1));
}

platform::Status checkDirToConfig(const std::string& path) {
  std::string dir = ConfigDirOf(path);
  if (dir == ".") return platform::ok();
  struct stat st {};
  // stat follows links, so a link to a folder passes.
  if (::stat(dir.c_str(), &st) != 0) return platform::mkdirAll(dir, kConfigDirMode);
  if (!S_ISDIR(st.st_mode)) return platform::fail("path is a file not a directory");
  return platform::ok();
}

platform::Status backupExistingConfig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::ok();
  std::string backup = path + ".backup";
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    return platform::fail(fmt::format("Error: could not backup existing configuration '{}' to '{}'", path, backup));
  }
  // The backup holds the same keys as the file did.
  if (S_ISREG(st.st_mode)) (void)::chmod(backup.c_str(), kConfigFileMode);
  return platform::ok();
}

}  // namespace qrytide
