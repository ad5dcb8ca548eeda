/*
 * Gives listeners the tunnel's pool of the moment and runs their accept loop, with a spawned task
 * per connection.
 */
#include <boost/asio/this_coro.hpp>

#include "modules/service/forward_impl.h"
#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"

namespace qrytide::service {

PoolGetter currentPool(std::weak_ptr<Tunnel> tun) {
  // Holds the tunnel weakly, so a listener that stays open does not keep the tunnel alive.
  return [tun = std::move(tun)]() -> tunnel::ConnPoolPtr {
    auto t = tun.lock();
    return t ? t->GetConnPool() : nullptr;
  };
}

platform::Task<void> acceptEach(platform::ListenerPtr listener, ServeConn serve) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) {
      trace::Error(conn.error());
      (void)listener->close();
      co_return;
    }
    platform::spawn(ex, serve(std::move(*conn)), "forwarded connection");
  }
}

}  // namespace qrytide::service
