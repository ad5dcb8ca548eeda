// The loopback SOCKS port: every connection to it is carried raw, over the
// tunnel, to the service's SOCKS5 server, with which the local client then
// speaks SOCKS5 itself.
//
//   auto socks = std::make_shared<service::SOCKS>(ex);
//   socks->Tun = tun;
//   if (auto st = socks->Init(&DefaultConfig()); !st) ...   // needs "proxies" "socks"
//   if (auto st = socks->Start(); !st) ...
//
// It lives on the loop; the listener stays open for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/listener.h"
#include "platform/loop.h"
#include "qrytide/config.h"

namespace qrytide::service {

class Tunnel;

class SOCKS {
 public:
  explicit SOCKS(platform::Executor ex) : ex_(std::move(ex)) {}

  // Set by the runner before Start; gives the pool every connection takes.
  std::shared_ptr<Tunnel> Tun;

  // "invalid (nil) configuration", "proxies configuration is invalid (nil)",
  // or "no SOCKS port set in proxies configuration" for a port of 0 or less;
  // otherwise state 1.
  platform::Status Init(Configuration* config);
  // Listens on "127.0.0.1:<port>" and serves it; a listen failure is logged
  // and returned. State 2 in any case; once started, nothing.
  platform::Status Start();

  // 0 new, 1 initialised, 2 started.
  int State() const { return state_; }
  // The bound "ip:port", empty when not listening.
  std::string Address() const { return listener_ ? listener_->address() : std::string(); }

 private:
  platform::Executor ex_;
  platform::ListenerPtr listener_;
  Configuration* config_ = nullptr;
  int state_ = 0;
};

}  // namespace qrytide::service
