// The life cycle the service's parts share: the tunnel, the monitors, the
// port mapper, the SOCKS port and the gateway starter report these states.
#pragma once

namespace qrytide::service {

inline constexpr int kNew = 0, kInitialised = 1, kStarted = 2, kStopped = 3;

}  // namespace qrytide::service
