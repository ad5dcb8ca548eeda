// The command line's connection to the edge server: the process's session
// client (DefaultClient), made and logged in on the process loop.
#pragma once

#include <chrono>

#include "platform/error.h"
#include "platform/loop.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::commands {

// The process's one loop, started on first use; the command line's edge
// calls and the runners' tunnels live on it. It is never stopped: the
// process ends through exit_process.
platform::Loop& ProcessLoop();

// DefaultClient, logged in with the process-wide configuration and the
// outbound flags (--tls-insecure, --socks5, --socks5-auth). Blocks the
// calling thread, which must not be the loop's.
platform::Result<wirlet::client::TunnelPtr> getServerConnection();
// Logs the cached client out (when there is one) and forgets it.
void closeServerConnection();

// Logs the cached client out (closeServerConnection) when it goes out of
// scope, so that a command leaves no session on the edge server behind.
class ServerConnectionGuard {
 public:
  ServerConnectionGuard() = default;
  ~ServerConnectionGuard() { closeServerConnection(); }
  ServerConnectionGuard(const ServerConnectionGuard&) = delete;
  ServerConnectionGuard& operator=(const ServerConnectionGuard&) = delete;
};

namespace detail {
// The pause between reachability tries (tests shorten it).
inline std::chrono::nanoseconds serverTryPause = std::chrono::seconds(1);
}  // namespace detail

}  // namespace qrytide::commands
