/*
 * Accepts connections on a loopback port and joins them to streams of the internal SOCKS flow,
 * passing the bytes on without reading the SOCKS protocol here. Init checks and stores the
 * configuration, and Start, which also needs Tun, opens the listener and spawns its accept task.
 */
#include "modules/service/socks.h"

#include <fmt/format.h>

#include "modules/resolver/socks_fallback.h"
#include "modules/service/forward_impl.h"
#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"
#include "platform/tcp.h"
#include "tunnel/conn.h"
#include "tunnel/relay_io.h"

namespace qrytide::service {

using platform::Status;
using platform::StreamPtr;
using platform::Task;

namespace {

// One connection of the SOCKS port, joined as it is to a stream of the
// internal SOCKS flow.
Task<void> serveSocksClient(PoolGetter getPool, StreamPtr conn) {
  trace::Debug("received SOCKS connections");
  // Asked for per connection, not once at start. Without a pool this function must close conn
  // itself.
  auto pool = getPool();
  if (!pool) {
    trace::Error(tunnel::PoolStoppedError());
    (void)conn->close();
    co_return;
  }
  // conn is passed as a copy because its remote address and the relay below still need it.
  auto stream = pool->Relay(resolver::InternalSocksFlow().ID(), conn);  // closes conn when it fails
  if (!stream) {
    trace::Error(stream.error());
    co_return;
  }
  (void)(*stream)->SetupAddress(conn->remoteAddress());
  trace::Debug("relaying connection via connection pool");
  co_await tunnel::RelayConnEx(std::move(conn), *stream, true);
}

// The accept loop of the SOCKS port (listenForSocks).
Task<void> listenForSocks(platform::ListenerPtr listener, PoolGetter pool) {
  return acceptEach(std::move(listener),
                    [pool = std::move(pool)](StreamPtr c) { return serveSocksClient(pool, std::move(c)); });
}

}  // namespace

Status SOCKS::Init(Configuration* config) {
  if (!config) return platform::fail("invalid (nil) configuration");
  if (!config->Proxies) return platform::fail("proxies configuration is invalid (nil)");
  if (config->Proxies->SOCKS <= 0) return platform::fail("no SOCKS port set in proxies configuration");
  // Assigned after the checks, so a failed Init leaves the earlier configuration and state in
  // place.
  config_ = config;
  state_ = kInitialised;
  return platform::ok();
}

Status SOCKS::Start() {
  if (state_ == kStarted) return platform::ok();
  if (!config_) return platform::fail("invalid (nil) configuration");
  if (!Tun) return platform::fail("invalid (nil) service.Tunnel pointer");
  // The configuration is shared: its block may have gone since Init.
  if (!config_->Proxies) return platform::fail("proxies configuration is invalid (nil)");
  // Read here and not kept from Init, so a port changed in between takes effect.
  const int port = config_->Proxies->SOCKS;
  Status result = platform::ok();
  // Bound to loopback, so only programs on this machine can connect, unlike the port mappings on
  // 0.0.0.0.
  auto listener = platform::listenTcp(ex_, fmt::format("127.0.0.1:{}", port));
  if (!listener) {
    trace::Error(listener.error());
    result = platform::fail(listener.error());
  } else {
    listener_ = std::move(*listener);
    trace::Debugf("Starting SOCKS listener on port {}", port);
    platform::spawn(ex_, listenForSocks(listener_, currentPool(Tun)), "socks accept");
  }
  // Also set when listening failed: a second Start then returns ok without trying again.
  state_ = kStarted;
  return result;
}

}  // namespace qrytide::service
