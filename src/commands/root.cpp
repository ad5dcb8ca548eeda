/*
 * Builds the command tree and holds the state its commands share. Init binds the global flags to
 * the one Options object, adds the plain commands and calls the group builders, which register
 * their groups through MakeTopLevel. Registration only records a command by name; AttachTopLevel
 * later hangs the recorded ones under the root in a fixed order, so it has to run after the
 * builders.
 */
#include <map>
#include <stdexcept>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "platform/loop.h"
#include "platform/output.h"
#include "qrytide/endpoint.h"

namespace qrytide::commands {
namespace {

// Pointers to commands this map does not own. The transparent comparison lets a string_view be
// looked up without making a string.
std::map<std::string, Command*, std::less<>>& topLevel() {
  static std::map<std::string, Command*, std::less<>> commands;
  return commands;
}

bool inTopLevelOrder(std::string_view name) {
  for (auto n : kTopLevelOrder) {
    if (n == name) return true;
  }
  return false;
}

void showVersion(Command&, const Args&) { platform::print("{}\n", ClientVersion); }

}  // namespace

Options& Opts() {
  static Options options;
  return options;
}

std::vector<std::string>& TunnelDomains() {
  static std::vector<std::string> domains;
  return domains;
}

// A name missing from kTopLevelOrder would not be attached, and a second use would replace the
// first command; both throw at registration instead.
Command& MakeTopLevel(std::string_view use, std::string help) {
  Command& c = Command::Make(use, std::move(help));
  if (!inTopLevelOrder(c.Name()) || topLevel().contains(c.Name())) {
    throw std::logic_error("unexpected top-level command " + c.Name());
  }
  topLevel()[c.Name()] = &c;
  return c;
}

Command* TopLevel(std::string_view name) {
  auto it = topLevel().find(name);
  return it == topLevel().end() ? nullptr : it->second;
}

// Names without a registered command are skipped.
void AttachTopLevel(Command& root) {
  for (auto name : kTopLevelOrder) {
    if (auto* c = TopLevel(name)) root.Attach(*c);
  }
}

void Init(Command& root) {
  auto& o = Opts();
  // Set before the flag is bound, because the same field is passed as the flag's default.
  o.serviceEndpoint = std::string(kDefaultServiceEndpoint);
  root.Flag("--config", o.config, "", "path to configuration file")
      .Flag("--is-updated", o.isUpdated, false, "indicates an updated binary is being executed")
      .Flag("--tls-insecure", o.tlsInsecure, false, "disable TLS certificate verification")
      .Flag("--socks5", o.socks5, "", "address <host:port> for SOCKSv5 proxy")
      .Flag("--socks5-auth", o.socks5Auth, "", "credentials <user:pass> for SOCKSv5 proxy")
      .Flag("--service-endpoint", o.serviceEndpoint, o.serviceEndpoint,
            "URL for Quarrytide server scheme://<host:port>")
      .HideFlag("--is-updated");

  root.Add("info", "Prints information about the tunnel and client").Run(initCommands(showInfo, false));
  // Runs bare, without initCommands around it, unlike `info`.
  root.Add("version", "Prints version of the client").Run(showVersion);

  // The transport and a few helpers write through the standard logger; the
  // command line keeps them silent.
  platform::setStdLogSink([](std::string_view) {});

  // The group builders, in the order the groups depend on each other.
  InitConfigCmds();
  InitTunCmds();
  InitHttpAddCmds();
  InitHttpCmds();
  InitTcpCmds();
  InitInspectCmds();
  InitSimpleCmds();
  InitCheckCmds();
  InitShutdownCmds();
  InitUpdateCmds();
  InitPolicyCmds();
  InitGatewayCmds();
  InitProxiesCmds();
  InitPortMapCmds();
  InitUnmanagedCmds();
  InitDaemonCmds();
}

}  // namespace qrytide::commands
