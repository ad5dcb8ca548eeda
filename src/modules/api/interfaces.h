// The seams through which the management API reaches the rest of the
// program: the service tunnel (start, stop, restart), the routing layer's flow
// table (register and drop the flows of rules) and the port mapper (reopen
// the port-mapping listeners). Everything here is called on the loop.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/loop.h"
#include "qrytide/config.h"

namespace qrytide::tunnel {
class Conn;
}
namespace qrytide::resolver {
class Tunnel;
}

namespace qrytide::api {

// The supervised tunnel session; service::Tunnel implements it.
class TunService {
 public:
  virtual ~TunService() = default;
  virtual platform::Task<platform::Status> Restart() = 0;
  virtual platform::Task<platform::Status> Shutdown() = 0;
  virtual platform::Status Start() = 0;
};

// The routing layer's flow table: accept registers a rule's flows, remove
// drops them, update removes and registers again (a site's key pair is read
// on the worker pool, so those two wait). The API never resolves streams
// through it.
class TunManager {
 public:
  virtual ~TunManager() = default;
  virtual platform::Task<platform::Status> AcceptHttp(const HttpRule& rule) = 0;
  virtual platform::Status AcceptPort(const PortRule& rule) = 0;
  virtual platform::Status RemoveHttp(const HttpRule& rule) = 0;
  virtual platform::Status RemovePort(const PortRule& rule) = 0;
  virtual platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) = 0;
  virtual platform::Task<platform::Status> UpdateHttp(const HttpRule& rule) = 0;
  virtual platform::Status UpdatePort(const PortRule& rule) = 0;
};

// The flow table behind a flow-table handle of the routing layer. Every
// handle on the process's table is interchangeable, so holding one is enough.
std::shared_ptr<TunManager> flowTableManager(std::shared_ptr<resolver::Tunnel> handle);

// Closes every port-mapping listener and opens them again from the
// configuration's port mappings.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  virtual platform::Task<platform::Status> Refresh() = 0;
};

// For managed mode, which has no port mappings: Refresh does nothing.
class NoopPortMapper final : public PortMapper {
 public:
  platform::Task<platform::Status> Refresh() override { co_return platform::ok(); }
};

}  // namespace qrytide::api
