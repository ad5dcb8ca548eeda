#include "modules/api/runtime.h"

#include <utility>

#include "modules/api/runtime_impl.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

ExitSettings& settings() {
  static ExitSettings s;
  return s;
}

// Serves the handler with the resolver's collaborators, keeping the resolver
// alive while the request runs.
http::HandlerPtr bind(APIResolver& resolver, RuntimeHandler handler) {
  return http::handlerFunc(
      [weak = std::weak_ptr<APIResolver>(resolver.shared_from_this()), handler](http::ResponseWriter& w,
                                                                                 http::Request& r) -> Task<Status> {
        auto self = weak.lock();
        if (!self) co_return platform::fail("management API resolver is gone");
        co_return co_await handler(self->parts(), w, r);
      });
}

}  // namespace

const ExitSettings& exitSettings() { return settings(); }
void SetExitSettings(ExitSettings s) { settings() = s; }

Task<Status> saveConfig(const Configuration& config) {
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  auto job = [snapshot = config.Snapshot()] { return snapshot.Write(); };
  co_return co_await platform::offload(std::move(job));
}

void addRuntimeRoutes(APIResolver& resolver) {
  // These answer another method with 405 and an empty body; the port calls
  // check their methods themselves, the tunnel calls take any.
  const auto only = [](const char* method, http::HandlerPtr h) { return http::allowMethods({method}, std::move(h)); };
  const std::pair<const char*, http::HandlerPtr> routes[] = {
      {"/api/client/v1.0/ports/list", only("GET", bind(resolver, listPorts))},
      {"/api/client/v1.0/ports/allocate", bind(resolver, allocatePort)},
      {"/api/client/v1.0/ports/release", bind(resolver, releasePort)},
      {"/api/client/v1.0/tun/start", bind(resolver, tunStart)},
      {"/api/client/v1.0/tun/shutdown", bind(resolver, tunShutdown)},
      {"/api/client/v1.0/tun/stop", bind(resolver, tunShutdown)},
      {"/api/client/v1.0/tun/restart", bind(resolver, tunRestart)},
      {"/api/client/v1.0/software/update", only("POST", bind(resolver, updateSoftware))},
      {"/api/client/v1.0/software/revert", only("GET", bind(resolver, revertSoftwareUpdate))},
      {"/api/client/v1.0/health", only("GET", bind(resolver, checkHealth))},
  };
  for (const auto& [pattern, handler] : routes) (void)resolver.Handle(pattern, handler);
}

}  // namespace qrytide::api
