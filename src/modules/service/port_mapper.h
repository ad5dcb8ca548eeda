// Local ports that reach services elsewhere: for each port mapping of the
// configuration a listener on every IPv4 interface, whose connections go
// through the service's SOCKS5 server, over the tunnel, to the mapping's
// destination (a service behind another tunnel, or an outside one).
//
//   auto mapper = std::make_shared<service::PortMapper>(ex);
//   mapper->Tun = tun;
//   mapper->Init(&DefaultConfig());
//   if (auto st = mapper->Start(); !st) ...   // the mappings before a failure are served
//   ...
//   co_await mapper->Refresh();              // after the mappings changed
//
// Everything here lives on the loop. Start and Shutdown run without a
// suspension point, so a Refresh and a runner's Start never interleave; the
// accept tasks touch none of the mapper's state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "modules/api/interfaces.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/loop.h"
#include "qrytide/config.h"

namespace qrytide::service {

class Tunnel;

class PortMapper final : public api::PortMapper {
 public:
  explicit PortMapper(platform::Executor ex) : ex_(std::move(ex)) {}

  // Set by the runner before Start; gives the pool every connection takes.
  std::shared_ptr<Tunnel> Tun;

  // "invalid (nil) configuration" without one; otherwise state 1.
  platform::Status Init(Configuration* config);
  // Serves the mappings whose "transport" is exactly "tcp" or "udp" and whose
  // "port" is 0 or more, in order, on "0.0.0.0:<port>" (0: the system picks).
  // The first listen failure is logged, stops the walk and is returned; the
  // listeners opened before it stay served. A "udp" mapping always fails:
  // datagrams are not forwarded. State 2 in any case; once started, nothing.
  platform::Status Start();
  // Closes every listener and forgets them; state 3. Connections already
  // relayed go on.
  platform::Status Shutdown();
  // Shutdown, then Start and its result.
  platform::Task<platform::Status> Refresh() override;

  // 0 new, 1 initialised, 2 started, 3 stopped.
  int State() const { return state_; }
  // The bound "ip:port" of each served mapping, in configuration order.
  std::vector<std::string> Addresses() const;

 private:
  platform::Executor ex_;
  std::vector<platform::ListenerPtr> listeners_;
  Configuration* config_ = nullptr;
  int state_ = 0;
};

}  // namespace qrytide::service
