// The port-mapping commands: `ports map`, `ports map ls` and `ports map rm`
// edit the configuration's "portmaps" of a self-hosted tunnel.
#include <memory>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/table.h"
#include "platform/output.h"
#include "qrytide/endpoint.h"

namespace qrytide::commands {

using platform::print;

namespace {

// The one transport portMap accepts; it is also the default of --transport and the value written
// into the stored rule.
constexpr std::string_view kTransportTCP = "tcp";

struct PortMapFlags {
  std::string transport;
  std::string destination;
};
// A function-local static, because InitPortMapCmds binds the fields to the flags and portMap reads
// them later through the same object.
PortMapFlags& portMapFlags() {
  static PortMapFlags flags;
  return flags;
}

// A configuration of the hosted service (one with an account key) has no
// port mappings: the command ends here.
void refuseHostedTunnel() {
  if (DefaultConfig().Key.empty()) return;
  print("Error: this feature is not available for Quarrytide tunnels.\n");
  platform::exit_process(1);
}

// The local port the first argument names.
int localPort(const Args& args) { return qrytide::detail::leadingNumber(args.front()); }

// A mapping that matches only the listen port, for removing by port.
PortMapping withListenPort(int port) {
  return std::make_shared<const wirlet::PortMapRule>(wirlet::PortMapRule{.ListenPort = port});
}

// Adds 1 for an entry with this listen port and 0 otherwise; the null test comes first, so an
// empty pointer in the list counts as 0.
std::size_t mappingsFor(const Configuration& config, int port) {
  std::size_t n = 0;
  for (const auto& m : config.PortMappings) n += m && m->ListenPort == port;
  return n;
}

// Checks its input before it changes anything: a missing service port (--port) or local port shows
// the usage, a wrong transport ends the process, and the configuration is touched after that.
void portMap(Command& cmd, const Args& args) {
  const auto& f = portMapFlags();
  const int dstPort = Opts().port;
  if (dstPort < 1 || args.empty()) {
    cmd.PrintUsage();
    return;
  }
  refuseHostedTunnel();
  const int port = localPort(args);
  if (port < 1) {
    cmd.PrintUsage();
    return;
  }
  requirePortRange(port, 1, "the local port");
  // The match is exact, lower case included: "TCP" ends the process with status 1 just as "udp"
  // does.
  if (f.transport != kTransportTCP) {
    print("Warning: 'tcp' transport is only supported.\n");
    platform::exit_process(1);
  }
  Configuration& config = DefaultConfig();
  // Counted before the removal below, when the old entries are still in the list; two entries for
  // port 8080 give the warning twice.
  for (std::size_t i = mappingsFor(config, port); i > 0; --i) {
    print("Warning: existing portmap entry for '{}' will be overwritten.\n\n", port);
  }
  // Removal goes before the addition: it matches by listen port, so in the other order it could
  // take the new rule away. Its result is ignored, since having no earlier entry is a normal case.
  config.RemovePortMapping(withListenPort(port));
  config.SetPortMapping(std::make_shared<const wirlet::PortMapRule>(wirlet::PortMapRule{
      .ListenPort = port, .DstPort = dstPort, .Destination = f.destination, .Transport = std::string(kTransportTCP)}));
  saveConfigOrExit();
  print("Added local port map rule\n");
}

void portList(Command&, const Args&) {
  refuseHostedTunnel();
  TableRecords table;
  for (const auto& m : DefaultConfig().PortMappings) {
    if (m) table.emplace<portMapRecord>(m);
  }
  table.Print();
}

void removeMapping(Command& cmd, const Args& args) {
  refuseHostedTunnel();
  if (args.empty()) {
    cmd.PrintUsage();
    return;
  }
  const int port = localPort(args);
  if (port < 1) {
    print("Error: pass in a valid port\n");
    return;
  }
  requirePortRange(port, 1, "the local port");
  if (!DefaultConfig().RemovePortMapping(withListenPort(port))) {
    print("Warning: mapping for local port {} not found\n", port);
    return;
  }
  saveConfigOrExit();
  print("Removed port mapping\n");
}

}  // namespace

// `ls` and `rm` are added to `map`, not to `ports`, which makes them `ports map ls` and `ports map
// rm`. The commands that change the configuration go through initWritingCommands.
void InitPortMapCmds() {
  auto& f = portMapFlags();
  auto& ports = MakeTopLevel("ports", "Map local ports to distributed services");
  auto& map = ports.Add("map [local-port]", "Map a local port to a service behind a tunnel or an external one")
                  .Flag("--transport", f.transport, std::string(kTransportTCP), "transport protocol: TCP, UDP")
                  .Flag("--destination", f.destination, "", "host destination, IP or hostname")
                  .PortFlag("--port", Opts().port, 0, "service port")
                  .Run(initWritingCommands(portMap, false));
  map.Add("ls", "List all port mappings").Run(initCommands(portList, false));
  map.Add("rm [local-port]", "Remove a port mapping").Run(initWritingCommands(removeMapping, false));
}

}  // namespace qrytide::commands
