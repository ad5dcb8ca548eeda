// Self-update: downloads the newest client release offered for this platform,
// stores its executable under the configuration folder, test-runs it and
// reports what it stored. The caller records the report in the configuration.
#pragma once

#include <string_view>

namespace qrytide::release {

// The newest release must be newer than this.
inline constexpr std::string_view kMinimumVersion = "v0.11.0";

// Whether `latest` is newer than `current`: a leading "v" dropped, dotted
// parts compared by their leading numbers over the first three positions.
// A current version with fewer than three parts, all equal to latest's,
// counts latest as newer; differing part counts (unless current has three)
// never do.
bool IsLatestNewer(std::string_view current, std::string_view latest);

}  // namespace qrytide::release
