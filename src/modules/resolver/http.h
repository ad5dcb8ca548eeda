// The HTTP resolver: one HTTP server per site rule inside the client, fed by
// the tunnel. Every inbound stream of the rule's port-80 flow becomes a
// connection of that server (shown with the visitor's address), whose
// requests run through the rule's relay chain. The TLS resolvers (tls.h)
// are the same server behind TLS termination on the port-443 flow.
//
//   auto site = newHttpResolver(ex, rule);       // serving at once
//   co_await site->Resolve(flowID, stream);     // the stream is the server's
//   now site->Close();                               // ends its connections
//   too
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "modules/relay/relay.h"
#include "modules/resolver/listener.h"
#include "platform/http/request.h"
#include "platform/loop.h"
#include "platform/tls.h"
#include "qrytide/config.h"
#include "tunnel/flow.h"

namespace qrytide::platform::http {
class Server;
}

namespace qrytide::resolver {

// The ports an HTTP rule's two flows are known by: plain HTTP and TLS.
inline constexpr int kHttpPort = 80;
inline constexpr int kTlsPort = 443;
// The address a visitor without one (or with "::") is shown as.
inline constexpr std::string_view kUnknownVisitor = "250.0.0.1";
// Visitor ports are made up: kVisitorPortBase + a random draw modulo
// kVisitorPorts, so always within 1024 to 65535.
inline constexpr int kVisitorPortBase = 1024;
inline constexpr int kVisitorPorts = 64512;

// The texts a rule server writes; they differ between the HTTP and the TLS
// resolver.
struct RuleServerTexts {
  std::string_view wrongFlow;  // the error for a stream of another flow
  std::string_view access;     // the access line: "[http]: {}" with the flow text
  std::string_view panic;      // "{}: [http-serveHTTP] recovered from panic ... - {}"
  std::string_view finished;   // the debug line that ends every request
};

// What the HTTP and TLS resolvers share: the hand-over Listener, the server,
// the relay chain and one relay Session per visitor connection.
class RuleServer : public tunnel::Resolver,
                   public platform::http::Handler,
                   public std::enable_shared_from_this<RuleServer> {
 public:
  ~RuleServer() override;

  // Hands the stream to the server as a connection from the visitor. A
  // stream of another flow, or one reaching a closed resolver, is closed and
  // the error returned.
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;
  // Closes the server, its Listener and every connection it serves, the
  // ones the chain took over (WebSocket, HTTP/1.0 relays) included.
  platform::Status Close() override;

  // Runs the request through the chain with its connection's Session; a
  // failure escaping the chain is logged and answered with 500.
  platform::Task<platform::Status> serveHttp(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  // The Session of the request's connection, made on its first request.
  relay::SessionPtr getSession(const platform::http::Request& r);

  const tunnel::Flow& flow() const { return flow_; }
  const HttpRule& service() const { return service_; }
  const std::shared_ptr<Listener>& listener() const { return listener_; }
  const relay::Chain& chain() const { return chain_; }
  // Visitor connections open now (each has at most one Session).
  std::size_t connections() const { return visitors_.size(); }
  std::size_t sessions() const { return sessions_.size(); }
  // Set once the chain is built and the server accepts.
  bool serving() const { return serving_; }
  // The random source of visitor ports (vemo::rand::Int unless a test sets
  // one).
  void setPortSource(std::function<std::int64_t()> draw) { draw_ = std::move(draw); }

 protected:
  RuleServer(platform::Executor ex, HttpRule rule, int port, RuleServerTexts texts);
  // Builds the chain, then serves on the Listener until it closes: plain
  // HTTP, or TLS with `tls`. `handler` serves the requests (this resolver
  // when null).
  void start(std::optional<platform::TlsServerConfig> tls, platform::http::HandlerPtr handler);
  // A handler that passes requests to this resolver without owning it.
  platform::http::HandlerPtr forwarder();

 private:
  platform::Task<void> run(std::optional<platform::TlsServerConfig> tls);
  // A visitor text ("ip:port") that no open connection of this server has.
  std::string newVisitor(const std::string& address, int& port);
  // Closes every visitor connection still open. The server forgets a
  // connection once a handler takes it over, so this is what ends those.
  void closeVisitors();

  platform::Executor ex_;
  tunnel::Flow flow_;
  HttpRule service_;
  RuleServerTexts texts_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<platform::http::Server> server_;
  relay::Chain chain_;
  // Keyed by the connection's visitor text, which is unique among the open
  // connections (newVisitor), so each connection has its own Session even
  // when two visitors share an address and a drawn port.
  std::map<std::string, relay::SessionPtr, std::less<>> sessions_;
  // The open visitor connections by their text; closing one removes it.
  std::map<std::string, std::weak_ptr<platform::Stream>, std::less<>> visitors_;
  std::function<std::int64_t()> draw_;
  bool serving_ = false;
  bool closed_ = false;
};

// The resolver of a rule's port-80 flow ("tcp", domain, 80).
class Http final : public RuleServer {
 public:
  Http(platform::Executor ex, HttpRule rule);
  // The rule's server behind a router with the one pattern "/", serving at
  // once.
  void init();
};

// Always succeeds: the rule's server is serving when it returns.
std::shared_ptr<Http> newHttpResolver(platform::Executor ex, HttpRule rule);

// Appends the rule's relay steps to the chain, in order: forwarding headers,
// ACME challenges, HTTPS redirect, password or basic authentication, two
// factors, OpenID Connect (when it cannot be built nothing follows, so every
// request that gets that far is answered 503), URL redirect, host rewrite,
// inspector capture (with the rule's Listener, for replays) and the terminal
// step: a reverse proxy (with the web root laid over it when both are set),
// the file server, or the working-tunnel page. A reverse proxy that cannot
// be built leaves the chain without a terminal step, so requests get 503.
platform::Task<void> setupHttpChain(HttpRule rule, relay::Chain& chain, std::shared_ptr<Listener> listener);

}  // namespace qrytide::resolver
