/*
 * Runs the management API's HTTP server and the routes behind it. A request passes from the server
 * to the front handler, then through the middleware if one is installed, to the router and the
 * resolver's member handler. Connections come from the listener, into which Resolve feeds tunnel
 * streams.
 */
#include "modules/api/resolver.h"

#include "modules/api/runtime.h"
#include "modules/trace/trace.h"
#include "tunnel/conn.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {
constexpr http::ServerSettings kServerSettings{
    .readHeaderTimeout = std::chrono::seconds(10),
    .idleTimeout = std::chrono::minutes(2),
    .maxConnections = 256,
};
}  // namespace

tunnel::Flow ManagementFlow() {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = "qrytide-client-management-api", .SrcPort = -80};
}

// The server's handler: the router, or the router behind a middleware.
class APIResolver::Front final : public http::Handler {
 public:
  explicit Front(http::HandlerPtr target) : target(std::move(target)) {}
  Task<Status> serveHttp(http::ResponseWriter& w, http::Request& r) override {
    auto current = target;  // a middleware installed meanwhile serves the next request
    co_return co_await current->serveHttp(w, r);
  }
  // Replaceable while the server runs: the server holds this front handler, not the target, so
  // UseMiddleware needs no restart.
  http::HandlerPtr target;
};

// The flow ID is taken from the member because the parameter has been moved from by then. The
// router is declared before the front handler, so it already exists when that is built.
APIResolver::APIResolver(platform::Executor ex, tunnel::Flow flow, platform::ListenerPtr listener,
                         std::optional<platform::TlsServerConfig> tls, Collaborators parts)
    : ex_(std::move(ex)),
      flow_(std::move(flow)),
      flowID_(flow_.ID()),
      listener_(std::move(listener)),
      tls_(std::move(tls)),
      parts_(std::move(parts)),
      front_(std::make_shared<Front>(mux_)) {}

http::HandlerPtr APIResolver::route(Member handler) {
  // The router belongs to the resolver, so a strong pointer in its handlers would form a cycle and
  // neither would be freed. The weak pointer is empty until a shared_ptr owns the resolver, hence
  // no routes are made in the constructor.
  return http::handlerFunc([weak = weak_from_this(), handler](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    // Held in the coroutine until the handler finishes, so the resolver outlives a request that is
    // waiting.
    auto self = weak.lock();
    if (!self) co_return platform::fail("management API resolver is gone");
    co_return co_await ((*self).*handler)(w, r);
  });
}

void APIResolver::addRoutes() {
  // Limits the two configuration views to GET; the other routes in this table are not restricted
  // by method here.
  const auto get = [](http::HandlerPtr h) { return http::allowMethods({"GET"}, std::move(h)); };
  const std::pair<const char*, http::HandlerPtr> routes[] = {
      {"/api/client/", route(&APIResolver::unknownEndpoint)},
      {"/api/client/v1.0/ping", route(&APIResolver::ping)},
      {"/api/client/v1.0/info", route(&APIResolver::info)},
      {"/api/client/v1.0/config", get(route(&APIResolver::config))},
      {"/api/client/v1.0/config/complete", get(route(&APIResolver::completeConfig))},
  };
  for (const auto& [pattern, handler] : routes) (void)mux_->handle(pattern, handler);
  addRuntimeRoutes(*this);
  addRuleRoutes();
}

void APIResolver::Init() {
  addRoutes();
  // A client has seconds, not minutes, for its TLS handshake and each request
  // header, so silent or half-open connections are soon given up, and only so
  // many connections are open at once.
  server_ = http::Server::make(ex_, front_, kServerSettings);
  if (tls_) {
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine. Captures would live in the temporary closure and be gone once this statement
    // ends, while the task still runs.
    platform::spawn(ex_, [](auto server, auto listener, auto tls) -> Task<void> {
      (void)co_await server->serveTls(listener, tls);
    }(server_, listener_, *tls_), "management api server");
  } else {
    platform::spawn(ex_, [](auto server, auto listener) -> Task<void> {
      (void)co_await server->serve(listener);
    }(server_, listener_), "management api server");
  }
}

Status APIResolver::HandleFunc(std::string pattern, http::HandlerFunc fn) {
  return mux_->handleFunc(std::move(pattern), std::move(fn));
}

Status APIResolver::Handle(std::string pattern, http::HandlerPtr handler) {
  return mux_->handle(std::move(pattern), std::move(handler));
}

Status APIResolver::HandleFuncEx(const std::vector<std::string>& patterns, http::HandlerFunc fn) {
  // Patterns registered before a failing one stay registered.
  for (const auto& p : patterns) QRY_CHECK(mux_->handleFunc(p, fn));
  return platform::ok();
}

void APIResolver::UseMiddleware(const Middleware& middleware) { front_->target = middleware(mux_); }

Task<Status> APIResolver::Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) {
  trace::Debug("api resolver received flow");
  auto handover = std::dynamic_pointer_cast<platform::HandoverListener>(listener_);
  // The cast gives null for a listener that cannot take handed-over streams, such as a socket
  // listener, so those resolvers refuse every flow.
  if (flowID != flowID_ || !handover) {
    (void)co_await stream->Close();
    co_return platform::fail("invalid traffic flow passed to this resolver");
  }
  // The server reads the stream itself: no pipe between the two is needed.
  // The listener logs each connection it hands over.
  auto st = co_await handover->acceptClient(stream);
  // The stream was passed on without a move so that it can still be closed here when the hand-over
  // fails.
  if (!st) {
    (void)co_await stream->Close();
    co_return st;
  }
  co_return platform::ok();
}

Status APIResolver::Close() {
  // There is no server until Init has run, so closing earlier only closes the listener.
  if (server_) server_->close();
  (void)listener_->close();
  return platform::ok();
}

}  // namespace qrytide::api
