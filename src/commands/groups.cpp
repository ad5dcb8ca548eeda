// The command groups: each prints its usage when run by itself; their
// commands are added by the builders of the groups' own files.
#include "commands/commands.h"

namespace qrytide::commands {

void InitTunCmds() {
  MakeTopLevel("tunnel", "Edit persistent HTTP/TCP traffic rules");
  InitStartCmds();
}

}  // namespace qrytide::commands
