#pragma once

namespace qrytide::commands {
// The version this build reports and compares against releases.
inline constexpr const char* ClientVersion = "v1.2.0";
}  // namespace qrytide::commands
