// Opening a data channel on a connection to the edge server: one hand-written
// HTTP/1.1 request, whose 200 reply hands the connection over to the frame
// protocol. The reply is read with a buffer, so bytes the edge server sends
// right behind it (its first frame) are kept and read first from the
// returned connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::wirlet::client {

// The path of the data-channel request under the edge server's base URI.
inline constexpr std::string_view kPoolConnectPath = "/api/v1.0/pool/connect";
// Reads of the reply take up to this many bytes at a time.
inline constexpr std::size_t kReplyReadBuffer = 4096;
// A reply head longer than this is refused as malformed.
inline constexpr std::size_t kMaxReplyHead = 64 * 1024;
// Bounds the TLS handshake, the request and the reply together, so that an
// edge server that accepts the connection and then stays silent cannot hold
// the pool keeper for ever.
inline constexpr std::chrono::seconds kDataChannelSetupTimeout{30};

// "could not establish data connection for pool": the edge server answered
// the data-channel request with another status than 200. Compared by identity.
const platform::Error& ErrDataConnRefused();

// The request in wire form: GET of `target` for `host` (the URI's host part,
// port included when it names one), with both JSON headers and, when not
// empty, the Cookie header.
std::string dataChannelRequest(std::string_view host, std::string_view target, std::string_view cookie);

// Writes `request` on conn and reads the reply's status line and header.
// Status 200: conn itself, or conn behind the bytes already read past the
// header. Any other status: conn closed and ErrDataConnRefused(). A failed
// write or read, or a malformed reply: conn closed and that error. Time limits
// are the caller's, as deadlines on the connection.
platform::Task<platform::Result<platform::StreamPtr>> requestDataChannel(platform::StreamPtr conn,
                                                                         std::string request);

}  // namespace qrytide::wirlet::client
