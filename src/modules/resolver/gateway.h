// The local gateway: an HTTP port and a TLS port on the client's own network
// through which local machines reach the client's sites and, through the
// tunnel, any other host. It learns the wanted host from the first request's
// Host header or from the TLS ClientHello's server name, without terminating
// TLS. A host with a local rule is served by the same resolvers as tunnel
// visitors: the connection goes out as a stream of one in-memory pool and
// arrives as an inbound stream of another, so the resolvers cannot tell it
// from a tunnel stream. Any other host is reached through the service's
// SOCKS5 server, on the session's internal SOCKS flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modules/resolver/socks_fallback.h"
#include "modules/resolver/tunnel.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/loop.h"
#include "platform/stream.h"
#include "tunnel/flow.h"
#include "tunnel/pool.h"

namespace qrytide::resolver {

// In-memory channels between the gateway's two pools.
inline constexpr int kGatewayChannels = 5;
// How long a client may take to send its request header or ClientHello.
inline constexpr std::chrono::seconds kGatewayReadLimit{30};

struct GatewayOptions {
  // The address the ports listen on; empty for every interface (the gateway
  // is for machines of the local network).
  std::string bindHost;
  // Where local rules are looked up; the process's table by default.
  std::shared_ptr<FlowTable> table;
  std::chrono::milliseconds readLimit = kGatewayReadLimit;
  // The clock of the in-memory channels. They have no prober, so a stream
  // that has used up its permits (its destination stopped reading) is closed
  // once it has held its channel's read loop for readLimit: no visitor waits
  // longer than that behind another visitor's stalled stream.
  platform::Clock* clock = &platform::steadyClock();
  // The session pool each SOCKS fallback opens its stream on, when set: it
  // follows a tunnel whose pool is replaced. Else the pool given to Init.
  std::function<tunnel::ConnPoolPtr()> sessionPool;
};

class GatewayResolver final : public tunnel::Resolver, public std::enable_shared_from_this<GatewayResolver> {
 public:
  explicit GatewayResolver(GatewayOptions options = {});
  ~GatewayResolver() override;

  // Builds the two in-memory pools and serves the ports (0: not served):
  // "no ports (HTTP, TLS) to serve on", "invalid (nil) connection pool", or
  // the listen error. A TLS port that fails leaves the HTTP port served.
  platform::Task<platform::Status> Init(int httpPort, int tlsPort, tunnel::ConnPoolPtr pool);

  // Inbound streams of the resolving pool: handed to the flow's resolver,
  // with an access line; an unknown flow closes the stream.
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;
  platform::Status Close() override { return platform::ok(); }
  // Closes both listeners, releases both in-memory pools and forgets them and
  // the session pool.
  platform::Task<platform::Status> Release();

  // The bound addresses ("host:port"), empty for a port not served.
  std::string httpAddress() const;
  std::string tlsAddress() const;

 private:
  enum class Port { http, tls };
  // The accept loop of one port: each connection is read and routed on a
  // task of its own, so a silent client never holds the port up.
  static platform::Task<void> serve(std::weak_ptr<GatewayResolver> gateway, platform::ListenerPtr listener, Port port);
  platform::Task<void> serveHTTP(platform::StreamPtr conn);
  platform::Task<void> serveTLS(platform::StreamPtr conn);
  // A local rule's resolver, else the SOCKS fallback, for a connection whose
  // host is known.
  platform::Task<void> route(platform::StreamPtr conn, std::string host, int port);
  platform::Task<platform::Status> serveToGateway(platform::StreamPtr conn, std::string host, int port);
  platform::Status listen(int port, platform::ListenerPtr& out);

  platform::Executor ex_;
  GatewayOptions options_;
  tunnel::ConnPoolPtr listening_;
  tunnel::ConnPoolPtr resolving_;
  tunnel::ConnPoolPtr tunConnPool_;
  platform::ListenerPtr httpListener_;
  platform::ListenerPtr tlsListener_;
};

}  // namespace qrytide::resolver
