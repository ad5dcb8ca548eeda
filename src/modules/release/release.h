// Self-update: downloads the newest client release offered for this platform,
// stores its executable under the configuration folder, test-runs it and
// reports what it stored. The caller records the report in the configuration.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "qrytide/config.h"
#include "quarrytide/software.h"

namespace qrytide::release {

// The newest release must be newer than this.
inline constexpr std::string_view kMinimumVersion = "v0.11.0";
// How long the test run of a stored executable may take before it is killed
// and the update refused.
inline constexpr std::chrono::seconds kTestRunLimit{30};

// Whether `latest` is newer than `current`: a leading "v" dropped, dotted
// parts compared by their leading numbers over the first three positions.
// A current version with fewer than three parts, all equal to latest's,
// counts latest as newer; differing part counts (unless current has three)
// never do.
bool IsLatestNewer(std::string_view current, std::string_view latest);

// The platform name of the architecture this build runs on ("amd64",
// "arm64", "mips", ...), as a release's GOARCH names it.
std::string RunningArch();

// Where a self-hosted configuration gets its releases: the current edge
// session registers its release call here while it is the process's session
// and clears it (an empty function) when it ends.
using EdgeReleaseSource = std::function<platform::Result<std::vector<quarrytide::Software>>()>;
void SetEdgeReleaseSource(EdgeReleaseSource source);

// The source for an edge session living on `loop`: the release call of the
// current session client (wirlet DefaultClient()), made on the loop and
// waited for, each record copied into a Software; "wirlet client is invalid
// (nil)" while there is no session. Whoever runs the loop installs it. It
// refuses to run on the loop's own thread, where it would wait on itself.
EdgeReleaseSource EdgeSessionReleases(platform::Executor loop);

// Downloads, stores and test-runs the newest release for this platform.
// Unless forced the release must be newer than currentVersion; it must always
// be newer than kMinimumVersion. Blocking: run it on a worker.
platform::Result<ClientUpdate> Update(bool force, bool enable, std::string_view currentVersion);

// Update with the configuration, the architecture and the test-run limit
// given (tests, and callers holding their own configuration).
struct UpdateSettings {
  std::string arch = RunningArch();
  std::chrono::milliseconds testRunLimit = kTestRunLimit;
  // Told how the download of the chosen release goes (on the calling thread).
  quarrytide::DownloadProgress progress;
};
platform::Result<ClientUpdate> Update(const Configuration& config, bool force, bool enable,
                                      std::string_view currentVersion, const UpdateSettings& settings = {});

// The release list for the configuration: the edge session's for a
// self-hosted one, else the service's.
platform::Result<std::vector<quarrytide::Software>> getClientReleases(const Configuration* config);

// Runs `path version` with its output discarded: fails when it cannot start,
// ends with a status other than 0 ("exit status 1"), or still runs after
// `limit` (it is then killed).
platform::Status checkExecutable(const ClientUpdate& update, std::chrono::milliseconds limit = kTestRunLimit);

}  // namespace qrytide::release
