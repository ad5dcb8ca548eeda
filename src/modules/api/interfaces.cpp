/*
 * Adapts a routing-layer tunnel handle to the TunManager interface that the API's handlers call.
 * Each override passes its arguments on and returns the handle's own status or task, so errors
 * reach the caller unchanged and the adapter keeps no state besides the handle.
 */
#include "modules/api/interfaces.h"

#include "modules/resolver/tunnel.h"

namespace qrytide::api {

namespace {

class FlowTableManager final : public TunManager {
 public:
  explicit FlowTableManager(std::shared_ptr<resolver::Tunnel> handle) : t_(std::move(handle)) {}
  platform::Task<platform::Status> AcceptHttp(const HttpRule& rule) override { return t_->AcceptHttp(rule); }
  platform::Status AcceptPort(const PortRule& rule) override { return t_->AcceptPort(rule); }
  platform::Status RemoveHttp(const HttpRule& rule) override { return t_->RemoveHttp(rule); }
  platform::Status RemovePort(const PortRule& rule) override { return t_->RemovePort(rule); }
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    return t_->Resolve(flowID, std::move(stream));
  }
  platform::Task<platform::Status> UpdateHttp(const HttpRule& rule) override { return t_->UpdateHttp(rule); }
  platform::Status UpdatePort(const PortRule& rule) override { return t_->UpdatePort(rule); }

 private:
  std::shared_ptr<resolver::Tunnel> t_;
};

}  // namespace

// The handle must not be null, since the overrides call through it unchecked. The adapter shares
// its ownership, which keeps it alive meanwhile.
std::shared_ptr<TunManager> flowTableManager(std::shared_ptr<resolver::Tunnel> handle) {
  return std::make_shared<FlowTableManager>(std::move(handle));
}

}  // namespace qrytide::api
