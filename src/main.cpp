// qrytide: the command-line client of the Quarrytide reverse-tunnelling service.
#include "commands/commands.h"
#include "modules/relay/relay.h"
#include "platform/output.h"
#include "qrytide/endpoint.h"

int main(int argc, char** argv) {
  using namespace qrytide;
  relay::Init();
  auto& root = commands::Command::MakeRoot("qrytide", "qrytide is the client application for Quarrytide");
  commands::Init(root);
  commands::TunnelDomains().assign(std::begin(kTunnelDomains), std::end(kTunnelDomains));
  commands::AttachTopLevel(root);
  commands::Execute(root, argc, argv);
  platform::exit_process(0);
}
