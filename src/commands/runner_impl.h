// What the foreground runner and the daemon share of their wiring, for this
// folder alone: the record of one run, the reports of the tunnel's events,
// and the pieces they start beside the tunnel. They differ in one report (the
// daemon ignores used-up reconnect attempts) and in how they meet a piece that
// fails to start.
#pragma once

#include <memory>
#include <string_view>

#include "commands/runner.h"
#include "modules/service/api.h"
#include "modules/service/conn_monitor.h"
#include "modules/service/gateway.h"
#include "modules/service/net_monitor.h"
#include "modules/service/socks.h"
#include "modules/service/tunnel.h"
#include "platform/error.h"
#include "platform/loop.h"
#include "qrytide/config.h"

namespace qrytide::commands::detail {

// What one run keeps for the rest of the process: the pieces it started
// (they serve until the process ends) and what its callbacks track.
struct Run {
  RunnerSettings settings;
  std::shared_ptr<RunnerDone> done;
  std::weak_ptr<service::Tunnel> tun;
  Configuration* config = nullptr;
  int severed = 0;
  // Whether a session is up now, kept from the first callbacks on, so that
  // the management API starts with the right value.
  bool connected = false;
  std::shared_ptr<service::Gateway> gateway;
  std::shared_ptr<api::PortMapper> portMapper;
  std::shared_ptr<service::SOCKS> socks;
  std::unique_ptr<service::API> api;
  std::shared_ptr<service::NetMonitor> netMonitor;
  std::shared_ptr<service::ConnMonitor> connMonitor;
};

// A new run on the process-wide configuration with its own latch (not yet
// published); a self-hosted update asks the edge session of this run for its
// releases.
std::shared_ptr<Run> newRun(RunnerSettings settings);

// Initialises the process's tunnel on the run's configuration (a failure is
// logged and returned), then makes the run's latch the current one.
platform::Task<platform::Result<std::shared_ptr<service::Tunnel>>> initTunnel(Run& run);

// The reports of the tunnel's events on standard output, in their order;
// with stopOnExhausted, used-up reconnect attempts also release the run.
void registerCallbacks(const std::shared_ptr<Run>& run, service::Tunnel& tun, bool stopOnExhausted);
// Gives the management API the tunnel's state now, then keeps its connected
// flag in step with the tunnel's events.
void registerAPICallbacks(const std::shared_ptr<Run>& run, service::Tunnel& tun);

// How a run meets a piece beside the tunnel that fails to initialise or
// start: the failure is logged at error level either way; the foreground goes
// on without the piece, the daemon stops at the first.
enum class OnFailure { goOn, stop };

// Logs "<what>: <error>" at error level when the status is a failure.
void logFailure(std::string_view what, const platform::Status& st);

// The gateway (with a "gateway" block) and, for a self-hosted
// configuration, the port mapper (which the management API then refreshes)
// and the SOCKS port (with a SOCKS port in "proxies"). With OnFailure::stop
// the first failure is returned; otherwise the result is always ok.
platform::Task<platform::Status> startLocalServices(Run& run, const std::shared_ptr<service::Tunnel>& tun,
                                                    OnFailure onFailure);
// The management API on the settings' address and port, with the run's port
// mapper; the result as for startLocalServices.
platform::Status startAPI(Run& run, const std::shared_ptr<service::Tunnel>& tun, OnFailure onFailure);

}  // namespace qrytide::commands::detail
