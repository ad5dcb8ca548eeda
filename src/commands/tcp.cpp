// The TCP rule commands: `tunnel tcp allocate` and `release` get and give back
// ports of the edge server through the command's own session; `forward`,
// `clear`, `ls` and the firewall commands edit the configuration's "ports".
#include <algorithm>
#include <memory>
#include <vector>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/policy.h"
#include "commands/rules.h"
#include "commands/server.h"
#include "commands/table.h"
#include "platform/output.h"
#include "platform/unicode.h"

namespace qrytide::commands {

using platform::print;
using platform::Task;

namespace {

// Option values shared by the subcommands below. The port is not among them: it lives in
// Opts().port, where allocatePort reads it too.
struct TcpFlags {
  std::string destination;
  int dstPort = 0;
  bool all = false;
  int seq = 0;
  std::string network;
};
// Built on first use and kept until the process ends, so the flags bound in InitTcpCmds and the
// handlers work on the same object.
TcpFlags& tcpFlags() {
  static TcpFlags flags;
  return flags;
}

// The client is held by the coroutine, so it outlives the call.
Task<platform::Result<wirlet::PortMgmtResponse>> allocateOn(wirlet::client::TunnelPtr client, std::vector<int> ports) {
  co_return co_await client->AllocatePort(std::move(ports));
}
// The request is taken by value so that it stays in the coroutine's frame while ReleasePort works
// with it.
Task<platform::Result<wirlet::PortMgmtResponse>> releaseOn(wirlet::client::TunnelPtr client,
                                                           wirlet::PortRequest request) {
  co_return co_await client->ReleasePort(request);
}

// The first TCP rule matching, or the end of the list.
template <class Match>
auto firstPort(Match match) {
  // Null entries are passed over before match sees them, so match can take a reference. The
  // iterator points into the configuration's list and must not be kept across allocatePort, which
  // appends to that list.
  auto& ports = DefaultConfig().Ports;
  return std::find_if(ports.begin(), ports.end(), [&](const PortRule& r) { return r && match(*r); });
}

// Replaces the rule with a copy that has the destination.
void setDestination(PortRule& rule, std::string destination, int dstPort) {
  // Rules are shared and constant, so a change means swapping in a new object: whoever still holds
  // the old pointer keeps seeing the old destination. Port and the other fields come over with the
  // copy.
  auto copy = std::make_shared<wirlet::PortServiceRule>(*rule);
  copy->Destination = std::move(destination);
  copy->DstPort = dstPort;
  rule = std::move(copy);
}

void tcpAllocate(Command&, const Args&) {
  auto rule = allocatePort();
  if (!rule) {
    // The session guard inside allocatePort has already ended here, so leaving the process does
    // not skip the logout.
    print("Error: {}\n", rule.error().message());
    platform::exit_process(1);
  }
  print("Allocated port {}\n", (*rule)->Port);
}

void tcpForward(Command& cmd, const Args&) {
  const auto& f = tcpFlags();
  if (f.destination.empty() || f.dstPort == 0) {
    cmd.PrintUsage();
    return;
  }
  // Lower-cased once, so that the policy check and the saved rule see the same text.
  const std::string destination = platform::unicode::toLower(f.destination);
  // Comes before a port is settled, so the server is not asked for a new one ahead of the check.
  enforcePolicies(destination, f.dstPort, "");
  int port = Opts().port;
  // Without --port, the first assigned port that has no destination is reused, and only when there
  // is none is a new one requested. With 5000 forwarding and 5001 idle, 5001 is taken.
  if (port == 0) {
    if (auto idle = firstPort([](const auto& r) { return r.Destination.empty(); });
        idle != DefaultConfig().Ports.end()) {
      port = (*idle)->Port;
      print("Using available port {} for TCP forwarding rule...\n\n", port);
    } else {
      // Opts().port is 0 on this path, so the request names no particular port.
      auto rule = allocatePort();
      if (!rule) {
        print("Error: {}\n", rule.error().message());
        platform::exit_process(1);
      }
      port = (*rule)->Port;
      print("Allocated port {} to forward traffic\n\n", port);
    }
  }
  // Searched afresh because allocatePort may have moved the list's elements. This is also the
  // check for a port given with --port: it has to be in the list already, or the command ends with
  // status 1.
  auto it = firstPort([&](const auto& r) { return r.Port == port; });
  if (it == DefaultConfig().Ports.end()) {
    print("Invalid port specified\n");
    platform::exit_process(1);
  }
  setDestination(*it, destination, f.dstPort);
  if (auto st = writeConfig(); !st) {
    print(st.error().message() + "\n");
    return;
  }
  print("TCP traffic rule added\n");
}

// Clearing empties the destination and sets DstPort to 0 but keeps the entry, so the port stays
// assigned and tcpForward can pick it up as idle. Giving the port back is the work of releasePort.
// When both are given, --all wins over --port.
void clearTCPRule(Command& cmd, const Args&) {
  const auto& f = tcpFlags();
  const int port = Opts().port;
  if (port == 0 && !f.all) {
    cmd.PrintUsage();
    return;
  }
  bool found = false;
  if (f.all) {
    for (auto& r : DefaultConfig().Ports) {
      if (r) setDestination(r, "", 0);
    }
  } else if (auto it = firstPort([&](const auto& r) { return r.Port == port; }); it != DefaultConfig().Ports.end()) {
    setDestination(*it, "", 0);
    found = true;
  }
  saveConfigOrExit();
  // found matters only for a single port; an unknown one ends in the warning, after a save that
  // changed no rule.
  print(f.all ? "Cleared all TCP traffic rules\n" : found ? "Cleared rule\n" : "Warning: TCP port not found, no rules cleared\n");
}

void tcpList(Command&, const Args&) {
  TableRecords table;
  for (const auto& r : DefaultConfig().Ports) {
    if (r) table.emplace<tcpRecord>(r);
  }
  table.Print();
}

// The release with the session held; the status the command ends with. The
// session is logged out before the caller ends the process.
int releasePort(int port) {
  auto client = getServerConnection();
  if (!client) {
    print("Error: errors connecting to server - {}\n", client.error().message());
    return 1;
  }
  ServerConnectionGuard logout;
  if ((*client)->Previous) {
    print("Warning: port operations require authentications and this terminates running sessions.\n\n");
    print("Session:\n");
    printTunSession((*client)->Previous);
  }
  // The request's port field has 16 bits; the mask makes the narrowing explicit and leaves ports
  // up to 65535 unchanged.
  auto reply = ProcessLoop().run(releaseOn(*client, {.Port = static_cast<std::uint16_t>(port & 0xffff)}));
  if (!reply) {
    print(reply.error().message() + "\n");
    return 1;
  }
  // The call itself went through, but the server refused; its own message says why.
  if (!reply->Status) {
    print("Error: {}\n", reply->Message);
    return 1;
  }
  // Dropped from the list only after the server agreed, so a failed call or a refusal leaves the
  // configuration as it was.
  std::erase_if(DefaultConfig().Ports, [&](const PortRule& r) { return r && r->Port == port; });
  // A failed write is reported without changing the status, because the port has been given back
  // by then.
  if (auto st = writeConfig(); !st) print(st.error().message() + "\n");
  print("Released port {}\n", port);
  return 0;
}

void tcpRelease(Command& cmd, const Args&) {
  const int port = Opts().port;
  if (port == 0) {
    cmd.PrintUsage();
    return;
  }
  if (int status = releasePort(port); status != 0) platform::exit_process(status);
}

// Shared by allow and drop, which differ only in the action. The sequence number is not checked
// here: the default 0 is passed on to editFwRule as it is.
void editTcpFwRule(Command& cmd, const std::string& action) {
  const auto& f = tcpFlags();
  const int port = Opts().port;
  if (port <= 0 || f.network.empty()) {
    cmd.PrintUsage();
    return;
  }
  editFwRule(tcpFwTarget(port), fmt::format("Error: port {} is not a valid (allocated) port\n", port),
             {.seq = f.seq, .action = action, .network = f.network});
}

void allowTcpFwRule(Command& cmd, const Args&) { editTcpFwRule(cmd, "allow"); }
void dropTcpFwRule(Command& cmd, const Args&) { editTcpFwRule(cmd, "drop"); }

void listTcpFwRules(Command&, const Args&) {
  printFirewalls<tcpFirewall>(DefaultConfig().Ports, [](const wirlet::PortServiceRule& r) { return r.Port; });
}

void remTcpFwRule(Command& cmd, const Args&) {
  const auto& f = tcpFlags();
  const int port = Opts().port;
  // A port is needed even with --all, which removes the rules of that one port; without --all a
  // positive sequence number must pick the rule.
  if (port < 1 || (f.seq <= 0 && !f.all)) {
    cmd.PrintUsage();
    return;
  }
  removeFwRule(tcpFwTarget(port), f.seq, f.all);
}

}  // namespace

// Gets a port from the server, then records it in the configuration and the file. Every early
// return after the connection passes through the guard, so the session is logged out on failures
// too.
platform::Result<PortRule> allocatePort() {
  QRY_TRY(auto client, getServerConnection());
  ServerConnectionGuard logout;
  if (client->Previous) {
    print("Warning: port operations require authentication which terminates running sessions\n");
    printTunSession(client->Previous);
  }
  const int port = Opts().port;
  // A port of 1 or more is requested by number; otherwise the empty list leaves the choice to the
  // server.
  auto reply = ProcessLoop().run(allocateOn(client, port >= 1 ? std::vector<int>{port} : std::vector<int>{}));
  if (!reply) return platform::fail(std::move(reply).error());
  if (!reply->Status) return platform::fail(reply->Message);
  // The port comes from the reply, not from the option. With its destination left unset, the new
  // rule is what tcpForward recognises as idle.
  auto rule = std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{.Port = reply->Port});
  DefaultConfig().Ports.push_back(rule);
  QRY_CHECK(writeConfig());
  return rule;
}

void InitTcpCmds() {
  auto& f = tcpFlags();
  auto& o = Opts();
  // The result is used at once, so the "tunnel" command has to be registered before this function
  // runs.
  auto& tcp = TopLevel("tunnel")->Add("tcp", "Manage TCP traffic rules");
  // --custom-port and the --port flags below fill the same variable, which is how allocatePort
  // learns of the requested number.
  tcp.Add("allocate", "Allocates new port assignment for TCP traffic")
      .PortFlag("--custom-port", o.port, 0, "request a specific port on the server")
      .Run(initWritingCommands(tcpAllocate, true));
  tcp.Add("forward", "Forwards traffic from port assignment to destination and port")
      .PortFlag("--port", o.port, 0, "assigned port on edge server")
      .Flag("--destination", f.destination, "", "host or address to forward connections to")
      .PortFlag("--dstport", f.dstPort, 0, "port on destination host")
      .Run(initWritingCommands(tcpForward, false));
  tcp.Add("clear", "Clears the traffic rule from port assignment")
      .PortFlag("--port", o.port, 0, "clear TCP traffic rule for port on edge server")
      .Flag("--all", f.all, false, "clear all TCP traffic rules")
      .Run(initWritingCommands(clearTCPRule, false));
  tcp.Add("ls", "List all TCP traffic rules").Run(initCommands(tcpList, false));
  tcp.Add("release", "Releases port assignment")
      .PortFlag("--port", o.port, 0, "Port assigned by edge server")
      .Run(initWritingCommands(tcpRelease, true));

  auto& firewall = tcp.Add("firewall", "Manage rules to restrict traffic to port services");
  const std::pair<const char*, Handler> edits[] = {{"allow", allowTcpFwRule}, {"drop", dropTcpFwRule}};
  for (const auto& [name, handler] : edits) {
    firewall.Add(name, "Adds new firewall to be applied on traffic to port")
        .PortFlag("--port", o.port, 0, "port assigned by edge server")
        .Flag("--seq", f.seq, 0, "sequenced order the rule should be applied")
        .Flag("--network", f.network, "", "network or host to apply in CIDR notation")
        .Run(initWritingCommands(handler, false));
  }
  firewall.Add("ls", "List all firewall rules for TCP port services").Run(initCommands(listTcpFwRules, false));
  firewall.Add("rm", "Remove tcp firewall rule")
      .PortFlag("--port", o.port, 0, "port to remove firewall rule")
      .Flag("--seq", f.seq, 0, "sequence number of rule to remove")
      .Flag("--all", f.all, false, "remove all rules associated to port")
      .Run(initWritingCommands(remTcpFwRule, false));
}

}  // namespace qrytide::commands
