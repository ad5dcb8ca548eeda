#include "modules/resolver/socks_fallback.h"

#include <boost/asio/this_coro.hpp>

#include "modules/trace/trace.h"
#include "socks/client.h"
#include "tunnel/conn.h"
#include "tunnel/relay_io.h"

namespace qrytide::resolver {

const tunnel::Flow& InternalSocksFlow() {
  static const tunnel::Flow flow{.Protocol = "tcp", .DestHost = "wirlet-internal-socks-server", .SrcPort = -9001};
  return flow;
}

platform::Task<platform::Status> serveThroughSocks(tunnel::ConnPoolPtr pool, platform::StreamPtr conn,
                                                   std::string host, std::uint16_t port,
                                                   SocksFallbackLines lines) {
  if (!pool) {
    (void)conn->close();
    co_return platform::fail(tunnel::PoolStoppedError());
  }
  auto stream = pool->Relay(InternalSocksFlow().ID(), conn);  // closes conn when it fails
  if (!stream) co_return platform::fail(stream.error());
  auto s = *stream;
  // Until the handshake is over the stream keeps what arrives for its own
  // reads; the relay below then reads the rest from it in order.
  s->SetClient(nullptr);
  (void)s->SetupAddress(conn->remoteAddress());
  trace::Debug(lines.dialed);
  auto dialed = co_await socks::Dial(*s, std::move(host), port, socks::kDialLimit);
  if (!dialed) {
    if (!lines.dialFailed.empty()) trace::Error(lines.dialFailed);
    (void)conn->close();
    co_await s->Close();
    co_return platform::fail(dialed.error());
  }
  trace::Debug("execute SOCKS connect to upstream service");
  auto ex = co_await boost::asio::this_coro::executor;
  platform::spawn(ex, tunnel::RelayConnEx(conn, s, true), "socks relay");
  co_return platform::ok();
}

}  // namespace qrytide::resolver
