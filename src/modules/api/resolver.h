// The management API's request router and server. There are two, both with
// the same routes: the local one serves HTTPS on a socket listener (and the
// dashboard adds its pages to it), the tunnel-side one serves plain HTTP on
// the streams of the management flow that the edge server opens, which the
// flow table hands to Resolve.
//
//   auto local = std::make_shared<api::APIResolver>(ex, api::ManagementFlow(), listener, tlsConfig, parts);
//   local->Init();                                  // routes, server, serving task
//   local->UseMiddleware(gate->Bind());
//   local->HandleFunc("/login", loginPage);         // the dashboard's pages
//
// Everything here lives on the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/api/auth.h"
#include "modules/api/interfaces.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/listener.h"
#include "platform/sync.h"
#include "platform/tls.h"
#include "qrytide/config.h"
#include "tunnel/flow.h"
#include "wirlet/rules.h"

namespace qrytide::api {

// The flow the edge server opens management streams on: "tcp",
// "qrytide-client-management-api", source port -80 (an internal flow).
tunnel::Flow ManagementFlow();

// What the handlers work with.
struct Collaborators {
  Configuration* config = nullptr;
  std::shared_ptr<TunManager> tunManager;
  std::shared_ptr<TunService> tunService;
  std::shared_ptr<PortMapper> portMapper;
  // Rule changes run one at a time once their bodies are read: each edits and
  // saves the configuration and may write a domain's certificate files. One
  // lock for every resolver made with these parts (local and tunnel side).
  std::shared_ptr<platform::Mutex> ruleChanges = std::make_shared<platform::Mutex>();
};

class APIResolver final : public tunnel::Resolver, public std::enable_shared_from_this<APIResolver> {
 public:
  // With tls, the listener's connections are served over TLS; without, as
  // plain HTTP. Resolve hands streams to the listener, which must then be a
  // hand-over listener.
  APIResolver(platform::Executor ex, tunnel::Flow flow, platform::ListenerPtr listener,
              std::optional<platform::TlsServerConfig> tls, Collaborators parts);

  // Adds the routes, makes the server and starts serving the listener until
  // it fails or closes. Made with make_shared before this is called.
  void Init();

  // One route of the router; "http: multiple registrations for ..." and the
  // other errors of the router are returned.
  platform::Status HandleFunc(std::string pattern, http::HandlerFunc fn);
  platform::Status Handle(std::string pattern, http::HandlerPtr handler);
  // The same handler under each pattern, in order; the first error stops.
  platform::Status HandleFuncEx(const std::vector<std::string>& patterns, http::HandlerFunc fn);
  // The server's handler becomes middleware(router). Each call wraps the bare
  // router, so a second call replaces the first wrapping.
  void UseMiddleware(const Middleware& middleware);

  // --- tunnel::Resolver (tunnel side) ---
  // A stream of another flow is closed and refused; otherwise it is served
  // by the server, once its accept loop has taken it.
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;
  // Closes the server, then the listener.
  platform::Status Close() override;

  tunnel::Flow Flow() const { return flow_; }
  void SetTunConnection(bool connected) { isTunConnected_ = connected; }
  bool IsTunConnected() const { return isTunConnected_; }

  // The edge server's side of a rule change, through the process's current
  // session (DefaultClient): make the relays, drop and make them again, or
  // drop them. A refusal ("status" false) fails with the reply's "error",
  // except for the drop that an update starts with (the relays may not exist
  // there yet). Without a session: "wirlet default client is invalid (nil)".
  platform::Task<platform::Status> CreateRelays(std::vector<wirlet::HttpServiceRule> https,
                                                std::vector<wirlet::PortServiceRule> ports,
                                                std::vector<wirlet::PortMapRule> portmaps);
  platform::Task<platform::Status> UpdateRelays(std::vector<wirlet::HttpServiceRule> https,
                                                std::vector<wirlet::PortServiceRule> ports,
                                                std::vector<wirlet::PortMapRule> portmaps);
  platform::Task<platform::Status> DeleteRelays(std::vector<wirlet::HttpServiceRule> https,
                                                std::vector<wirlet::PortServiceRule> ports,
                                                std::vector<wirlet::PortMapRule> portmaps);

  const Collaborators& parts() const { return parts_; }
  // The turn of rule changes: held by whatever edits and saves the rules
  // (these handlers and the dashboard's rule pages) while it does, so that
  // saves and certificate files never interleave. Shared with every
  // resolver made with the same parts.
  platform::Mutex& RuleChanges() { return *parts_.ruleChanges; }
  const std::shared_ptr<http::Server>& server() const { return server_; }
  const platform::ListenerPtr& listener() const { return listener_; }

 private:
  class Front;
  // Routes to this resolver's handler, kept alive while a request runs.
  using Member = platform::Task<platform::Status> (APIResolver::*)(http::ResponseWriter&, http::Request&);
  http::HandlerPtr route(Member handler);
  void addRoutes();

  // The small handlers (handlers.cpp).
  platform::Task<platform::Status> unknownEndpoint(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> ping(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> info(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> config(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> completeConfig(http::ResponseWriter& w, http::Request& r);

  // The traffic-rule handlers (rules.cpp).
  void addRuleRoutes();
  platform::Task<platform::Status> createTrafficRule(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> updateTrafficRule(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> deleteTrafficRule(http::ResponseWriter& w, http::Request& r);

  platform::Executor ex_;
  tunnel::Flow flow_;
  std::uint64_t flowID_;
  platform::ListenerPtr listener_;
  std::optional<platform::TlsServerConfig> tls_;
  Collaborators parts_;
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  std::shared_ptr<Front> front_;
  std::shared_ptr<http::Server> server_;
  std::atomic<bool> isTunConnected_ = false;
};

}  // namespace qrytide::api
