// The command package: the process-wide option values, the tree's Init and
// the group builders it calls, and the top-level commands the program start
// attaches to the root.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "commands/version.h"

namespace qrytide::commands {

// The reconnect options' defaults; values equal to them are not written to
// the configuration.
inline constexpr int kDefaultReconnectAttempts = 20;
inline constexpr int kDefaultReconnectWait = 30;

// Every flag's variable. A flag stores its default here when it is defined;
// some variables are shared by flags of several commands, and code of one
// command reads them while another runs (it then sees the default unless the
// running command defines the flag).
struct Options {
  // Persistent flags of the root.
  std::string config;
  bool isUpdated = false;
  bool tlsInsecure = false;
  std::string socks5;
  std::string socks5Auth;
  std::string serviceEndpoint;

  // Shared by several commands.
  int trace = 2;                        // check, http, tcp, start, daemon
  std::string logPath;                  // check, http, tcp, start
  std::string apiAddress = "127.0.0.1";  // start --api-address, daemon --dashboard-address
  int apiPort = 4100;                   // start --api-port, daemon --dashboard-port
  bool doh = false;                     // configure, start, unmanaged configure
  int reconnectAttempts = kDefaultReconnectAttempts;  // the same three
  int reconnectWait = kDefaultReconnectWait;          // start, unmanaged configure
  bool profile = false;                 // start, daemon
  // start (the monitors' flags also of the quick runners)
  std::string listen;
  bool reconnect = true;
  int keepAlive = 45;
  bool staging = false;
  bool netMonitor = false;
  int netMonitorInterval = 30;
  bool uptimeMonitor = false;
  int uptimeInterval = 90;
  int uptimeErrors = 3;
  // edit
  std::string editName;
  std::string editHostname;
  int port = 0;                         // rule, proxy and port-mapping commands, tunnel tcp allocate --custom-port

  // unmanaged configure, and the unattended set-up from the environment.
  std::string serverHostname;  // --hostname: the self-hosted edge server
  std::string registration;    // --registration: the registration token
  std::string serverKeyFlag;   // --key: a key generated on the server
  std::string tunnelID;        // --id
  std::string tunnelHostname;  // --tunnel-hostname
  std::string tunnelName;      // --name

  // configure
  bool login = true;
  bool url = false;
  bool debug = false;
  std::string json;  // the credentials file
  // terminate, shutdown
  bool terminateRemove = false;  // --rm
  // update
  bool updateForce = false;
  bool updateEnable = false;
};
Options& Opts();

// The service's tunnel domains, set by the program start after Init.
std::vector<std::string>& TunnelDomains();

// Defines the root's persistent flags, adds info and version, silences the
// platform's standard logger and calls the group builders in their order.
void Init(Command& root);

// The top-level commands, in the order the program start attaches them.
inline constexpr std::array<std::string_view, 17> kTopLevelOrder = {
    "check", "configure", "inspect", "policy", "ports", "proxies", "gateway", "shutdown", "terminate",
    "http", "tcp", "tunnel", "start", "edit", "unmanaged", "update", "daemon"};

// A top-level command of a builder, kept for AttachTopLevel; its name must
// be in kTopLevelOrder.
Command& MakeTopLevel(std::string_view use, std::string help);
// Attaches the top-level commands the builders made, in kTopLevelOrder.
void AttachTopLevel(Command& root);

// Group builders, called by Init in this order.
void InitTunCmds();      // tunnel, start, edit
void InitStartCmds();    // start, edit (called by InitTunCmds)
void InitHttpAddCmds();  // tunnel http
void InitHttpCmds();     // tunnel http firewall
void InitTcpCmds();      // tunnel tcp, tunnel tcp firewall
void InitInspectCmds();  // inspect
void InitSimpleCmds();   // http, tcp
void InitPolicyCmds();   // policy, policy allow, policy block
void InitGatewayCmds();  // gateway
void InitProxiesCmds();  // proxies, proxies socks
void InitPortMapCmds();  // ports
void InitUnmanagedCmds();  // unmanaged, unmanaged configure, unmanaged shutdown
void InitCheckCmds();      // check
void InitConfigCmds();     // configure
void InitShutdownCmds();   // shutdown, terminate
void InitUpdateCmds();     // update, update enable, update disable, update rm
void InitDaemonCmds();     // daemon

// A top-level command made by a builder, or null.
Command* TopLevel(std::string_view name);

// The `info` command's work.
void showInfo(Command& cmd, const Args& args);

// The last IPv4 and the last IPv6 address the system resolver gives for a
// host, "<nil>" for a family without one; an IPv4-mapped answer is IPv4.
struct HostAddresses {
  std::string v4 = "<nil>";
  std::string v6 = "<nil>";
};
HostAddresses lookupAddresses(const std::string& host);

}  // namespace qrytide::commands
