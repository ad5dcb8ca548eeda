// qrytide: the command-line client of the Quarrytide reverse-tunnelling service.
#include "certloom/config.h"
#include "commands/commands.h"
#include "commands/dnscheck.h"
#include "commands/server.h"
#include "doh/doh.h"
#include "modules/acme/acme.h"
#include "modules/relay/relay.h"
#include "platform/output.h"
#include "qrytide/endpoint.h"

int main(int argc, char** argv) {
  using namespace qrytide;
  relay::Init();
  // Which ACME authorities the certificate manager uses, from the
  // environment (the public ones unless told otherwise).
  auto acmeSettings = acme::SettingsFromEnvironment();
  if (!acmeSettings) {
    platform::print("Error: {}\n", acmeSettings.error().message());
    platform::exit_process(1);
  }
  certloom::Defaults().acme = std::move(*acmeSettings);
  // Certificate renewal runs beside the handshakes, on the process loop.
  certloom::Defaults().maintenanceLoop = [] { return commands::ProcessLoop().executor(); };
  // The certificate library's defaults, replaced by the ACME module's
  // configuration on the routing layer's first set-up.
  static auto certDefaults = certloom::MakeDefaultConfig();
  acme::FixChallengePorts();
  auto& root = commands::Command::MakeRoot("qrytide", "qrytide is the client application for Quarrytide");
  commands::Init(root);
  commands::TunnelDomains().assign(std::begin(kTunnelDomains), std::end(kTunnelDomains));
  commands::AttachTopLevel(root);
  if (auto st = doh::SetResolverFromEnvironment(); !st) platform::print("Warning: {}\n", st.error().message());
  commands::PublicDNSFromEnvironment();
  commands::Execute(root, argc, argv);
  platform::exit_process(0);
}
