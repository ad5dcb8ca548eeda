// The gateway starter: runs the routing layer's local HTTP/HTTPS gateway on
// the ports of the configuration's "gateway" block, over the tunnel's pool.
//
//   auto gw = std::make_shared<service::Gateway>();
//   gw->Tun = tun;
//   gw->Init(&DefaultConfig());
//   if (auto st = co_await gw->Start(); !st) ...
//
// It lives on the loop; the gateway serves for the life of the process.
#pragma once

#include <memory>

#include "modules/resolver/gateway.h"
#include "platform/error.h"
#include "platform/loop.h"
#include "platform/sync.h"
#include "qrytide/config.h"

namespace qrytide::service {

class Tunnel;

class Gateway {
 public:
  // The gateway's options (every interface and the process's flow table by
  // default); the session pool is always the tunnel's current one.
  explicit Gateway(resolver::GatewayOptions options = {}) : options_(std::move(options)) {}

  // Set by the runner before Start.
  std::shared_ptr<Tunnel> Tun;

  // "invalid (nil) configuration" without one; otherwise state 1. The runner
  // makes a gateway only for a configuration with a "gateway" block.
  platform::Status Init(Configuration* config);
  // Makes the gateway and serves its "http" and "tls" ports, one start at a
  // time; once started, nothing. The gateway's own errors ("no ports (HTTP,
  // TLS) to serve on", a listen error) are returned and leave the state as it
  // was; state 2 on success.
  platform::Task<platform::Status> Start();

  // 0 new, 1 initialised, 2 started.
  int State() const { return state_; }
  // The gateway made by the last Start, if any.
  const std::shared_ptr<resolver::GatewayResolver>& GatewayResolver() const { return gwResolver_; }

 private:
  resolver::GatewayOptions options_;
  std::shared_ptr<resolver::GatewayResolver> gwResolver_;
  Configuration* config_ = nullptr;
  int state_ = 0;
  platform::Mutex mutex_;
};

}  // namespace qrytide::service
