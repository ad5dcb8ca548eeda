// A client release offered for download, with the operations the self-update
// uses: check the record, name its architecture as the platform does,
// download the file and take the client executable out of its archive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "quarrytide/archive.h"
#include "quarrytide/uid.h"

namespace qrytide::quarrytide {

namespace json = platform::json;

// The largest release file downloaded; a record announcing more is refused
// before anything is fetched.
inline constexpr std::int64_t kMaxReleaseFileSize = std::int64_t{256} << 20;

// Told the bytes of a download received so far and the size announced.
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

struct Software {
  UID ID;
  platform::Time Created;
  platform::Time Modified;
  bool Latest = false;
  bool Active = false;
  std::string Package;
  std::string Version;
  std::string Filename;
  std::string Kind;      // "RPM", "Debian", "Source", "Archive" or "Installer"
  std::string OS;        // "linux", "macos", "freebsd", "openbsd" or "windows"
  std::string Arch;      // "arm32", "arm64", "x86-32", "x86-64", "mips32", ...
  std::int32_t FileSize = 0;
  std::string Hash;      // lower- or upper-case hexadecimal SHA-256 of the file
  std::string URL;

  friend constexpr auto jsonFields(json::Tag<Software>) {
    using S = Software;
    return json::fields(json::field("id", &S::ID), json::field("created", &S::Created),
                        json::field("modified", &S::Modified), json::field("latest", &S::Latest),
                        json::field("active", &S::Active), json::field("package", &S::Package),
                        json::field("version", &S::Version), json::field("filename", &S::Filename),
                        json::field("kind", &S::Kind), json::field("os", &S::OS),
                        json::field("arch", &S::Arch), json::field("fileSize", &S::FileSize),
                        json::field("hash", &S::Hash), json::field("url", &S::URL));
  }

  // The platform's name for Arch ("x86-64" is "amd64"); "unknown" otherwise.
  std::string GOARCH() const;
  // (valid, reason): the first failing check names itself ("invalid OS", ...).
  std::pair<bool, std::string> Validate() const;

  // Downloads URL into memory with a client of its own (no session, the
  // system's name resolution, the environment's proxy) and checks it against
  // FileSize and Hash. Blocking: run it on a worker; progress is called on
  // that thread.
  platform::Result<std::string> Fetch(const DownloadProgress& progress = {}) const;
  // The client executable of an "Archive" release (zip for "windows", else
  // tar.gz), downloaded by Fetch. Other kinds fail before any download.
  platform::Result<Executable> UnpackBinary(const DownloadProgress& progress = {}) const;
};

// Limits of a release download: a peer that accepts the connection and then
// sends nothing must not hold the update for ever.
inline constexpr std::chrono::seconds kFetchConnectTimeout{30};
inline constexpr std::chrono::seconds kFetchStallTimeout{60};

// Lower-case hexadecimal SHA-256 of data, the form of a release's Hash.
std::string sha256Hex(std::string_view data);

// The download check: `data` must be exactly FileSize bytes whose SHA-256
// equals Hash (hexadecimal, either letter case).
platform::Status verifyDownload(const Software& release, std::string_view data);

}  // namespace qrytide::quarrytide
