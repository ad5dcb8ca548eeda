/*
 * Turns the local HTTP/S gateway and the SOCKSv5 listener on and off by setting or clearing
 * optional blocks of the loaded configuration and saving it. Parsing the command line fills shared
 * flag variables first; the chosen handler then reads them, changes the configuration in memory
 * and saves it before reporting success. The suffix test for tunnel domains, which the HTTP rule
 * commands use, is here too.
 */
#include "commands/gateway.h"

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "platform/output.h"
#include "platform/unicode.h"

namespace qrytide::commands {

using platform::print;

namespace {

struct GatewayFlags {
  int http = 0;
  int tls = 0;
};
// Static, because the flags registered in InitGatewayCmds are bound to these fields and are filled
// later, when the command line is parsed.
GatewayFlags& gatewayFlags() {
  static GatewayFlags flags;
  return flags;
}

void enableHTTPGateway(Command&, const Args&) {
  const auto& f = gatewayFlags();
  // One port is enough, and the other is then stored as 0: with --http 8080 alone the block holds
  // HTTP 8080 and TLS 0.
  if (f.http == 0 && f.tls == 0) {
    print("Warning: a valid HTTP *or* TLS listening port must be provided.\n\n");
    platform::exit_process(1);
  }
  DefaultConfig().Gateway = GatewayConfig{.HTTP = f.http, .TLS = f.tls};
  saveConfigOrExit();
  print("Enabled HTTP/S Gateway\n");
}

void disableHTTPGateway(Command&, const Args&) {
  DefaultConfig().Gateway.reset();
  saveConfigOrExit();
  print("Disabled HTTP/S Gateway\n");
}

void socksListen(Command& cmd, const Args&) {
  const int port = Opts().port;
  if (port < 1) {
    cmd.PrintUsage();
    return;
  }
  // A configuration with a key belongs to a managed server, so the port is refused here, before
  // the configuration is touched.
  if (!DefaultConfig().Key.empty()) {
    print("Error: this feature is only available on unmanaged (Wirlet) servers.\n");
    platform::exit_process(1);
  }
  DefaultConfig().Proxies = ProxiesConfig{.SOCKS = port};
  saveConfigOrExit();
  print("SOCKSv5 will listen on port {} and forward to Wirlet server\n", port);
}

void socksRemove(Command&, const Args&) {
  DefaultConfig().Proxies.reset();
  saveConfigOrExit();
  print("SOCKSv5 listener removed\n");
}

}  // namespace

bool isReserved(std::string_view domain) {
  const std::string lower = platform::unicode::toLower(domain);
  for (const auto& tunnelDomain : TunnelDomains()) {
    if (std::string_view(lower).ends_with(tunnelDomain)) return true;
  }
  return false;
}

void InitGatewayCmds() {
  auto& f = gatewayFlags();
  auto& gateway = MakeTopLevel("gateway", "Manage the local HTTP/S serving gateway");
  gateway.Add("enable", "Enable serving local HTTP/S sites, other requests forwarded to Wirlet Gateway")
      .PortFlag("--http", f.http, 0, "listening port for HTTP traffic")
      .PortFlag("--tls", f.tls, 0, "listening port for HTTPS traffic)")
      .Run(initWritingCommands(enableHTTPGateway, false));
  gateway.Add("disable", "Disable the local HTTP/S serving gateway").Run(initWritingCommands(disableHTTPGateway, false));
}

void InitProxiesCmds() {
  auto& proxies = MakeTopLevel("proxies", "Manage proxies listeners");
  auto& socks = proxies.Add("socks", "Manage the SOCKSv5 gateway");
  socks.Add("listen", "Setup port for SOCKSv5 listener")
      .PortFlag("--port", Opts().port, 0, "listening port for SOCKSv5 repeater")
      .Run(initWritingCommands(socksListen, false));
  socks.Add("rm", "Remove the SOCKSv5 gateway").Run(initWritingCommands(socksRemove, false));
}

}  // namespace qrytide::commands
