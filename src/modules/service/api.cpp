#include "modules/service/api.h"

#include <fmt/format.h>

#include "modules/api/auth.h"
#include "modules/resolver/listener.h"
#include "modules/trace/trace.h"
#include "platform/tcp.h"

namespace qrytide::service {

using platform::Status;

Status API::Init(Configuration* config) {
  if (!config) return platform::fail("invalid (nil) configuration");
  if (!Tun) return platform::fail("invalid (nil) service.Tunnel pointer");
  if (!PortMapper) {
    trace::Warn("invalid (nil) PortMapper pointer, using noop");
    PortMapper = std::make_shared<api::NoopPortMapper>();
  }
  config_ = config;
  state_ = 1;
  QRY_TRY(tlsManager_, tls::NewManager(fmt::format("{}/{}", config->DirPath, kAPICertFolder),
                                       std::string(kAPICertOrganization), tls::kDefaultValidity, {}));
  return platform::ok();
}

Status API::Start() {
  if (state_ == 2) return platform::ok();
  if (state_ != 1) return platform::fail("management api is not initialized");
  // The service tunnel's handle on the flow table: Tun is initialised first.
  auto flows = Tun->GetTunResolver();
  if (!flows) return platform::fail("invalid service.Tunnel: not initialized (no flow table)");
  QRY_TRY(auto tcp, platform::listenTcp(ex_, fmt::format("{}:{}", Address, Port)));
  listener_ = std::move(tcp);

  const api::Collaborators parts{
      .config = config_,
      .tunManager = api::flowTableManager(flows),
      .tunService = Tun,
      .portMapper = PortMapper,
  };
  // The manager's certificate for the name the client asked for, or for the
  // address it connected to when it sent none.
  platform::TlsServerConfig tlsConfig{.certificate = tlsManager_->certificateCallback()};
  apiResolver_ = std::make_shared<api::APIResolver>(ex_, api::ManagementFlow(), listener_, std::move(tlsConfig), parts);
  apiResolver_->Init();
  // The API key rule holds in every run mode; the dashboard installs the
  // same gate again later, which replaces this one.
  apiResolver_->UseMiddleware(api::NewAuthMiddleware(config_)->Bind());

  tunResolver_ = std::make_shared<api::APIResolver>(ex_, api::ManagementFlow(), resolver::NewListener(ex_),
                                                    std::nullopt, parts);
  tunResolver_->Init();
  flows->Add(tunResolver_->Flow(), tunResolver_);

  state_ = 2;
  return platform::ok();
}

std::string API::LocalAddress() const { return listener_ ? listener_->address() : std::string(); }

void API::SetTunConnection(bool connected) {
  if (apiResolver_) apiResolver_->SetTunConnection(connected);
  if (tunResolver_) tunResolver_->SetTunConnection(connected);
}

}  // namespace qrytide::service
