// The SOCKS5 handshake on a connection that already reaches a SOCKS server:
// a greeting without authentication and one CONNECT request. The gateway
// and the port mappings run it on a stream of the tunnel's internal SOCKS
// flow; on success the connection is a byte stream to the target, with any
// bytes the target sent first still on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::socks {

// The time limit the callers give each step of the handshake.
inline constexpr std::chrono::seconds kDialLimit{5};
// Sent for an empty host: a name that never resolves (RFC 6761).
inline constexpr std::string_view kEmptyHostName = "invalid";

// Each write and each reply read runs under a deadline of `limit`; the
// deadlines are cleared on success. A host longer than 255 bytes is refused
// before anything is written.
platform::Task<platform::Status> Dial(platform::Stream& conn, std::string host, std::uint16_t port,
                                      std::chrono::milliseconds limit);

}  // namespace qrytide::socks
