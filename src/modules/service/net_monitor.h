// The network monitor: at a fixed interval it takes a snapshot of the
// machine's network (the local address outgoing traffic uses, the interface
// holding it, the address the edge server sees) and asks the tunnel to end
// the session when one of them changed, so that the session loop reconnects
// over the new network. Five failed snapshots in a row restart the tunnel.
//
//   auto m = service::NewNetMonitor(ex, 30);
//   m->Tun = tun;
//   m->Init(&config);
//   tun->SetEventPublisher(m);
//   m->Start();
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/service/monitor.h"

namespace qrytide::service {

// Where the UDP socket that finds the local address points: a public
// resolver's address. Nothing is sent; the system only picks the route.
inline constexpr std::string_view kRouteProbe = "8.8.8.8:53";
// The same over IPv6, tried when there is no IPv4 route (an IPv6-only host).
inline constexpr std::string_view kRouteProbe6 = "[2001:4860:4860::8888]:53";
// Failed snapshots in a row that restart the tunnel.
inline constexpr int kNetMaxFailures = 5;
// Snapshots kept in the history.
inline constexpr std::size_t kNetHistory = 10;

// One snapshot of the network.
struct netstat {
  platform::Clock::time_point checked;
  std::set<std::string> destAddrs;  // the addresses the edge server's host resolves to
  std::string locIntf;              // the interface holding locIP; empty when none does
  std::string locIP;                // the local address of outgoing traffic
  std::string publicIP;             // the address the edge server sees this client at
};

class NetMonitor final : public Watchdog {
 public:
  // A record without settings; Init gives it 30 s.
  explicit NetMonitor(platform::Executor ex, platform::Clock* clock = &platform::steadyClock());

  // "invalid (nil) configuration" without one; otherwise state 1.
  platform::Status Init(Configuration* config);
  // Restarts the wait when started, and forgets the snapshots: the next one
  // is a first snapshot again.
  void Reset() override;

  int Interval() const { return interval_; }

  // The UDP targets of the local-address lookup ("ip:port"), in order.
  std::vector<std::string> routeProbes{std::string(kRouteProbe), std::string(kRouteProbe6)};
  // Takes one snapshot; stat() unless a test puts a source of its own here.
  std::function<platform::Task<platform::Result<netstat>>()> snapshot;

  // One snapshot of the network as it is now.
  platform::Task<platform::Result<netstat>> stat();
  // Whether s differs from the current snapshot in local address, public
  // address or interface (logging the first difference); s becomes current
  // and joins the history either way.
  bool detectChange(netstat s);

  const std::deque<netstat>& History() const { return history_; }
  const std::optional<netstat>& Current() const { return current_; }

 private:
  friend std::shared_ptr<NetMonitor> NewNetMonitor(platform::Executor, int, platform::Clock*);
  platform::Task<void> watch(std::shared_ptr<Generation> gen) override;
  const char* taskName() const override { return "network monitor"; }
  void trimHistory();

  int interval_ = 0;
  std::deque<netstat> history_;
  std::optional<netstat> current_;
};

// Interval raised to 15 s when below.
std::shared_ptr<NetMonitor> NewNetMonitor(platform::Executor ex, int interval,
                                          platform::Clock* clock = &platform::steadyClock());

// The local address the system picks for UDP traffic towards target
// ("ip:port"): "could not return local address from UDP connection" when the
// socket has none.
platform::Result<std::string> localAddressTowards(platform::Executor ex, const std::string& target);
// The answer for the first target that has one, else the first target's error.
platform::Result<std::string> localAddressTowardsAny(platform::Executor ex, const std::vector<std::string>& targets);
// The name of the first interface that holds address ip, "" when none does.
platform::Result<std::string> interfaceOf(const std::string& ip);

}  // namespace qrytide::service
