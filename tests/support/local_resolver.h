// Keeps a run of the built program from asking the machine's name servers:
// it runs in a mount namespace of its own whose /etc/resolv.conf names
// 127.0.0.1 alone, where no name server listens, so its DNS lookups (the
// edge server's service records, say) fail at once and never leave this
// machine. The hosts file still answers "localhost".
//
//   CliResult r = runCli(withLocalResolver({.args = {"unmanaged", "shutdown"}}, dir.str()));
#pragma once

#include <string>

#include "support/cli_process.h"

namespace qrytide::testing {

// The same run, wrapped; the replacement resolv.conf is written into dir.
CliRun withLocalResolver(CliRun run, const std::string& dir);

}  // namespace qrytide::testing
