// The management API of a running tunnel: the local HTTPS server on the
// runner's address and port, behind the access gate, and the plain-HTTP
// server the edge server reaches through the tunnel on the management flow.
// Both carry the same JSON routes; the dashboard adds its pages to the local
// one.
//
//   service::API a(ex);
//   a.Tun = tun;  a.Address = "127.0.0.1";  a.Port = 4100;
//   if (auto st = a.Init(&DefaultConfig()); !st) ...
//   if (auto st = a.Start(); !st) ...        // listening now
//   dashboard.Init(a.LocalResolver());
//
// There is no shutdown: both servers live until the process ends. Everything
// here lives on the loop.
#pragma once

#include <memory>
#include <string>

#include "modules/api/interfaces.h"
#include "modules/api/resolver.h"
#include "modules/service/tunnel.h"
#include "modules/tls/manager.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/loop.h"
#include "qrytide/config.h"

namespace qrytide::service {

// The local server's self-signed certificates: kept in "ssc" of the
// configuration folder, for this organisation, valid 90 days.
inline constexpr std::string_view kAPICertFolder = "ssc";
inline constexpr std::string_view kAPICertOrganization = "quarrytide-client";

class API {
 public:
  explicit API(platform::Executor ex) : ex_(std::move(ex)) {}

  // Set by the runner before Init. Tun is required; without a port mapper
  // (managed mode) a no-op one is used.
  std::shared_ptr<Tunnel> Tun;
  std::shared_ptr<api::PortMapper> PortMapper;
  std::string Address;
  int Port = 0;

  // "invalid (nil) configuration", "invalid (nil) service.Tunnel pointer",
  // or the certificate manager's error (state 1 all the same).
  platform::Status Init(Configuration* config);
  // Listens on "Address:Port" (a failure is returned as it is and leaves the
  // state at 1), serves HTTPS there behind the gate, and registers the
  // tunnel-side server under the management flow. Once started, does nothing.
  platform::Status Start();

  // 0 new, 1 initialised, 2 started.
  int State() const { return state_; }
  // The bound "ip:port" of the local server once started.
  std::string LocalAddress() const;
  // The local router and server, for the dashboard; the tunnel-side one.
  const std::shared_ptr<api::APIResolver>& LocalResolver() const { return apiResolver_; }
  const std::shared_ptr<api::APIResolver>& TunnelResolver() const { return tunResolver_; }
  // Whether the tunnel is connected, for both servers' info replies.
  void SetTunConnection(bool connected);

 private:
  platform::Executor ex_;
  Configuration* config_ = nullptr;
  int state_ = 0;
  std::shared_ptr<tls::Manager> tlsManager_;
  platform::ListenerPtr listener_;
  std::shared_ptr<api::APIResolver> apiResolver_;
  std::shared_ptr<api::APIResolver> tunResolver_;
};

}  // namespace qrytide::service
