/*
 * Starts the local gateway over the tunnel's pool, with a mutex that keeps concurrent Start calls
 * apart across their awaits.
 */
#include "modules/service/gateway.h"

#include "modules/service/forward_impl.h"
#include "modules/service/tunnel.h"

namespace qrytide::service {

using platform::Status;
using platform::Task;

Status Gateway::Init(Configuration* config) {
  if (!config) return platform::fail("invalid (nil) configuration");
  config_ = config;
  state_ = kInitialised;
  return platform::ok();
}

Task<Status> Gateway::Start() {
  // Without the lock, a second Start arriving during the awaited Init would still find the state
  // below kStarted and build another gateway.
  auto locked = co_await mutex_.lock();
  if (!locked) co_return platform::fail(locked.error());
  if (state_ == kStarted) co_return platform::ok();
  if (!config_) co_return platform::fail("invalid (nil) configuration");
  if (!Tun) co_return platform::fail("invalid (nil) service.Tunnel pointer");
  // A copy, so options_ stays whole for another Start after a failed Init.
  auto options = options_;
  options.sessionPool = currentPool(Tun);
  const GatewayConfig ports = config_->Gateway.value_or(GatewayConfig{});
  // Kept also when Init fails: a port it opened before the failure stays served.
  gwResolver_ = std::make_shared<resolver::GatewayResolver>(std::move(options));
  auto st = co_await gwResolver_->Init(ports.HTTP, ports.TLS, Tun->GetConnPool());
  if (st) state_ = kStarted;
  co_return st;
}

}  // namespace qrytide::service
