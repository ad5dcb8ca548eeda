// The way out to any host through the service's SOCKS5 server, which sits at
// the far end of the tunnel's internal SOCKS flow. The local gateway takes it
// for hosts without a local rule; the port mappings take it for every
// connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"
#include "tunnel/flow.h"
#include "tunnel/pool.h"

namespace qrytide::resolver {

// The flow of the service's SOCKS5 server at the far end of the tunnel.
const tunnel::Flow& InternalSocksFlow();

// The log lines of one caller; the gateway and the port mappings word them
// apart.
struct SocksFallbackLines {
  std::string_view dialed;      // debug, once the stream is open
  std::string_view dialFailed;  // error, when the handshake fails; empty: none
};

// Connects conn to host:port: a stream of the internal SOCKS flow on pool
// that carries conn's remote address, the SOCKS5 handshake on that stream
// (socks::kDialLimit for each exchange), then conn and the stream relayed
// both ways on a task of its own, both closed at the end. The handshake reads
// the stream itself, so the bytes the target sends right behind the CONNECT
// reply stay queued on it and reach conn first. On failure conn and the
// stream are closed and the error is returned for the caller to log.
platform::Task<platform::Status> serveThroughSocks(tunnel::ConnPoolPtr pool, platform::StreamPtr conn,
                                                   std::string host, std::uint16_t port,
                                                   SocksFallbackLines lines);

}  // namespace qrytide::resolver
