/*
 * Finds, stores and test-runs a newer client release. Update takes the list from
 * getClientReleases, holds its first version against the minimum and the running one, picks the
 * first Linux archive for the architecture, unpacks it and writes it under the updates folder. The
 * report is returned only after the stored executable has passed its test run. Two process-wide
 * mutexes are involved: one guards the registered edge source, the other makes storing and testing
 * one step.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "modules/release/release.h"
#include "modules/trace/trace.h"
#include "platform/files.h"
#include "platform/quote.h"
#include "platform/syserror.h"
#include "quarrytide/client.h"

namespace qrytide::release {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;
using platform::Status;
using quarrytide::Software;

namespace {

// The source may be replaced on one thread while another reads it, so both go through the mutex.
struct EdgeSource {
  std::mutex mutex;
  EdgeReleaseSource source;
};

EdgeSource& edge() {
  static EdgeSource e;
  return e;
}

// Two updates at once (the management API serves requests concurrently)
// would write the same file: they take turns.
std::mutex& installMutex() {
  static std::mutex m;
  return m;
}

// The version comes from the release list and becomes one path component. "v1.2.3" passes, while
// "../x" is refused for its slash since it would lead out of the updates folder; a NUL would cut
// the path short in the system calls.
Status checkFolderName(const std::string& version) {
  if (version.empty() || version == "." || version == ".." || version.find('/') != std::string::npos ||
      version.find('\0') != std::string::npos) {
    return fail(fmt::format("release version {} cannot name a folder", platform::quote(version)));
  }
  return platform::ok();
}

// mkdir -p with mode 0755 for every folder it makes.
Status makeFolders(const fs::path& folder) {
  fs::path sofar;
  for (const auto& part : folder) {
    sofar /= part;
    // For "/a/b/" this skips the root and the empty part after the last slash, leaving "/a" and
    // "/a/b" to be made.
    if (part.empty() || part == "/") continue;
    // EEXIST is also what mkdir reports when a plain file has the name, so the stat after the loop
    // decides whether the result is a folder.
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(platform::pathError("mkdir", sofar.string(), errno));
    }
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(platform::pathError("stat", folder.string(), errno));
  // stat succeeded here and left no error number, so ENOTDIR is supplied by hand.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(platform::pathError("mkdir", folder.string(), ENOTDIR));
  return platform::ok();
}

// The executable, runnable by everyone whatever the umask.
constexpr mode_t kExecutableMode = 0755;

// Writes the executable next to its final path and renames it there, so a
// crash mid-write never leaves a truncated file a later start would run.
Status storeExecutable(const std::string& path, std::string_view contents) {
  QRY_CHECK(platform::replaceFile(path, contents, kExecutableMode));
  // A mode given at creation is cut by the umask, chmod's is not: under umask 077 a new 0755 file
  // would come out as 0700.
  if (::chmod(path.c_str(), kExecutableMode) != 0) return std::unexpected(platform::pathError("chmod", path, errno));
  return platform::ok();
}

}  // namespace

// Settled at compile time. The MIPS tests run from narrow to broad, because a 64-bit little-endian
// build also satisfies the plain __mips__ test.
std::string RunningArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips__) && defined(__mips64)
  return "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

void SetEdgeReleaseSource(EdgeReleaseSource source) {
  std::lock_guard lock(edge().mutex);
  edge().source = std::move(source);
}

Result<std::vector<Software>> getClientReleases(const Configuration* config) {
  if (config == nullptr) return fail("nil configuration object passed in");
  if (!config->Unmanaged) return quarrytide::ClientReleases();
  EdgeReleaseSource source;
  {
    std::lock_guard lock(edge().mutex);
    // Copied so that the call below runs without the lock. The source may wait for the loop, and a
    // SetEdgeReleaseSource call on the loop thread would otherwise wait for this one in turn.
    source = edge().source;
  }
  if (!source) return fail("wirlet client is invalid (nil)");
  QRY_TRY(auto releases, source());
  if (!releases.empty()) {
    trace::Debugf("debug: received {} different archives for latest - {}\n", releases.size(), releases.front().Version);
  }
  return releases;
}

Result<ClientUpdate> Update(bool force, bool enable, std::string_view currentVersion) {
  return Update(DefaultConfig(), force, enable, currentVersion);
}

Result<ClientUpdate> Update(const Configuration& config, bool force, bool enable, std::string_view currentVersion,
                            const UpdateSettings& settings) {
  QRY_TRY(auto releases, getClientReleases(&config));
  if (releases.empty()) return fail("no client software releases information returned from server");
  // The first entry speaks for the whole list in both version checks; the entry chosen later
  // supplies the folder name and the reported version.
  const std::string& latest = releases.front().Version;
  // Also when forced: releases up to the minimum cannot take over this client.
  if (!IsLatestNewer(kMinimumVersion, latest)) {
    return fail(fmt::format(
        "latest client release on server does not meet minimum version requirement; it must be newer than {}",
        kMinimumVersion));
  }
  // Force skips this comparison only.
  if (!force && !IsLatestNewer(currentVersion, latest)) {
    return fail(fmt::format("latest release {} is not newer", latest));
  }
  const Software* chosen = nullptr;
  for (const auto& r : releases) {
    if (r.Kind == "Archive" && r.OS == "linux" && r.GOARCH() == settings.arch) {
      // Points into releases, which must stay unchanged while chosen is in use.
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) return fail("Warning: could not find a matching release to consider");

  QRY_TRY(auto exe, chosen->UnpackBinary(settings.progress));
  // Has to come before the version is joined into a path.
  QRY_CHECK(checkFolderName(chosen->Version));

  fs::path folder = fs::path(config.DirPath) / "updates" / chosen->Version;
  QRY_CHECK(makeFolders(folder));
  std::error_code ec;
  // The reported path is absolute, so it does not depend on the working directory of whoever runs
  // it later.
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return std::unexpected(platform::pathError("abs", folder.string(), ec.value()));
  std::string path = (absolute / exe.name).string();

  ClientUpdate update;
  {
    // Held over the test run too, so another update in this process cannot replace the file
    // between storing and testing it.
    std::lock_guard lock(installMutex());
    QRY_CHECK(storeExecutable(path, exe.contents));
    update = ClientUpdate{.Enable = enable, .Version = chosen->Version, .Path = path,
                          .LastUpdate = platform::Time::now()};
    // A failure here returns an error in place of the report, leaving the caller nothing to
    // record.
    QRY_CHECK(checkExecutable(update, settings.testRunLimit));
  }
  return update;
}

}  // namespace qrytide::release
