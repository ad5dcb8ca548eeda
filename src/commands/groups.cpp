// The command groups: each prints its usage when run by itself; their
// commands are added by the builders of the groups' own files.
#include "commands/commands.h"

namespace qrytide::commands {

void InitTunCmds() { MakeTopLevel("tunnel", "Edit persistent HTTP/TCP traffic rules"); }

void InitHttpAddCmds() { TopLevel("tunnel")->Add("http", "Manage HTTP/S traffic rules"); }

void InitHttpCmds() {
  TopLevel("tunnel")->Find({"http"})->Add("firewall", "Manage rules to restrict traffic to HTTP services");
}

void InitTcpCmds() {
  auto& tcp = TopLevel("tunnel")->Add("tcp", "Manage TCP traffic rules");
  tcp.Add("firewall", "Manage rules to restrict traffic to port services");
}

}  // namespace qrytide::commands
