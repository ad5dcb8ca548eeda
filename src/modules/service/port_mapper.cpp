/*
 * Turns the configuration's port mappings into TCP listeners and passes their connections to the
 * SOCKS5 server reached through the tunnel's pool. Init stores the configuration pointer without
 * owning it, and Start needs both that and Tun. Start spawns an accept task per listener, which
 * carries its own listener, pool getter and mapping and so reads none of the mapper's members.
 * Refresh closes the listeners and builds them again from the configuration as it then stands.
 */
#include "modules/service/port_mapper.h"

#include <fmt/format.h>

#include "modules/resolver/socks_fallback.h"
#include "modules/service/forward_impl.h"
#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"
#include "platform/tcp.h"

namespace qrytide::service {

using platform::Status;
using platform::StreamPtr;
using platform::Task;

namespace {

// Only stream listeners exist: a "udp" mapping is taken up but cannot listen.
platform::Result<platform::ListenerPtr> listenFor(const platform::Executor& ex, const wirlet::PortMapRule& m) {
  std::string address = fmt::format("0.0.0.0:{}", m.ListenPort);
  if (m.Transport != "tcp") {
    return platform::fail(fmt::format("listen {} {}: port mappings forward tcp only", m.Transport, address));
  }
  QRY_TRY(auto l, platform::listenTcp(ex, address));
  return platform::ListenerPtr(std::move(l));
}

// One accepted connection of a mapping, through the SOCKS5 server to the
// mapping's destination.
Task<void> servePortMap(PoolGetter pool, PortMapping mapping, StreamPtr conn) {
  trace::Debug("accepted new port map client");
  // Checked before the cast to 16 bits below, which would wrap silently: 70000 would become port
  // 4464.
  if (mapping->DstPort < 0 || mapping->DstPort > 0xffff) {
    trace::Errorf("invalid destination port {} for port mapping rule", mapping->DstPort);
    (void)conn->close();
    co_return;
  }
  const resolver::SocksFallbackLines lines{.dialed = "dialed connection to socks proxy on Wirlet"};
  auto st = co_await resolver::serveThroughSocks(pool(), std::move(conn), mapping->Destination,
                                                 static_cast<std::uint16_t>(mapping->DstPort), lines);
  if (!st) trace::Error(st.error());
}

// The accept loop of one mapping (listenPortMap).
Task<void> listenPortMap(platform::ListenerPtr listener, PoolGetter pool, PortMapping mapping) {
  // The handler passes copies of the getter and the mapping, because one handler serves many
  // connections and each coroutine outlives the call that made it.
  return acceptEach(std::move(listener), [pool = std::move(pool), mapping = std::move(mapping)](StreamPtr c) {
    return servePortMap(pool, mapping, std::move(c));
  });
}

}  // namespace

Status PortMapper::Init(Configuration* config) {
  if (!config) return platform::fail("invalid (nil) configuration");
  config_ = config;
  state_ = kInitialised;
  return platform::ok();
}

Status PortMapper::Start() {
  if (state_ == kStarted) return platform::ok();
  if (!config_) return platform::fail("invalid (nil) configuration");
  if (!Tun) return platform::fail("invalid (nil) service.Tunnel pointer");
  Status result = platform::ok();
  for (const auto& m : config_->PortMappings) {
    if (!m || (m->Transport != "tcp" && m->Transport != "udp") || m->ListenPort < 0) continue;
    auto listener = listenFor(ex_, *m);
    if (!listener) {
      trace::Error(listener.error());
      trace::Errorf("could not listen on {} for port mapping rule", m->ListenPort);
      result = platform::fail(listener.error());
      // With tcp 8000, udp 53 and tcp 9000, the first is served, the second fails here and the
      // third is not tried.
      break;
    }
    trace::Debug("added port repeater");
    listeners_.push_back(*listener);
    platform::spawn(ex_, listenPortMap(*listener, currentPool(Tun), m), "port map accept");
  }
  // Set after a failure too, so a repeated Start returns ok without trying again; Refresh does
  // retry, since Shutdown changes the state first.
  state_ = kStarted;
  return result;
}

Status PortMapper::Shutdown() {
  for (const auto& l : listeners_) (void)l->close();
  listeners_.clear();
  // config_ stays set, so Start works again without another Init.
  state_ = kStopped;
  return platform::ok();
}

Task<Status> PortMapper::Refresh() {
  if (auto st = Shutdown(); !st) trace::Error(st.error());
  co_return Start();
}

std::vector<std::string> PortMapper::Addresses() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->address());
  return out;
}

}  // namespace qrytide::service
