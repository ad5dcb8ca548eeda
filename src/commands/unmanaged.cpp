// The `unmanaged` commands: a configuration for a self-hosted edge server,
// from a key made on the server or by registering a new tunnel, and the
// removal of the tunnel's key from the server.
#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/server.h"
#include "commands/setup.h"
#include "platform/output.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::commands {

using platform::print;

namespace {

// Handles both the bare `unmanaged` and `unmanaged configure`. The order matters: the flags are
// checked first, then the settings are gathered in the configuration, then registration talks to
// the server, and the file is written last, so a refused registration exits before
// EncodePrettyFile runs.
void configureUnmanaged(Command& cmd, const Args&) {
  const auto& o = Opts();
  if (o.serverHostname.empty()) {
    cmd.PrintUsage();
    return;
  }
  // Checked before the path step, which moves the file already there aside.
  if (o.registration.empty() && o.serverKeyFlag.empty()) printAndExit("You must provide a valid registration token!\n\n");

  Configuration& config = setupConfigFile();
  config.Unmanaged = true;
  config.UseDOH = o.doh;
  setupReconnect(config);

  // A registration token wins when --key is given as well: the key flag is then ignored and the
  // server's reply supplies the key.
  if (!o.registration.empty()) {
    auto registered = registerTunnel(
        o.serverHostname,
        {.Token = o.registration, .ID = o.tunnelID, .Hostname = o.tunnelHostname, .Name = o.tunnelName},
        config.UseDOH);
    // The failed step picks the prefix: trouble on the client's own side reads as an internal
    // error, anything else as the server's response.
    if (!registered) {
      const auto& failure = registered.error();
      printAndExit(fmt::format("{} - {}\n",
                        failure.step == RegisterStep::client ? "Error: internal err" : "Error: response from server",
                        failure.error.message()));
    }
    config.ServerHost = o.serverHostname;
    // The key and hostname are taken from the reply, not from the flags, so what is stored is what
    // the server answered even if --tunnel-hostname asked for something else.
    config.ServerKey = registered->Key;
    config.Hostname = registered->Hostname;
  } else {
    config.ServerHost = o.serverHostname;
    config.ServerKey = o.serverKeyFlag;
  }

  if (auto st = EncodePrettyFile(o.config, config); !st) {
    printAndExit("Error: internal error - " + st.error().message() + "\n");
  }
  print("Unmanaged client configured!\n");
}

// Takes the client and the key by value, so the coroutine's frame owns them for as long as the
// request is suspended.
platform::Task<wirlet::client::Replied<wirlet::BasicResponse>> deleteKey(wirlet::client::TunnelPtr client,
                                                                       std::string key) {
  co_return co_await client->DeleteAuthKey(std::move(key));
}

// Two guards come before any connection is opened: a configuration not marked unmanaged ends the
// process, while one lacking its server key or host prints an error and returns.
void shutdownTunUnmanaged(Command&, const Args&) {
  const Configuration& config = DefaultConfig();
  if (!config.Unmanaged) printAndExit("Error: command can only be used with unmanaged (self-hosted) configurations.\n");
  if (config.ServerKey.empty() || config.ServerHost.empty()) {
    print("Error: configuration does not look valid (no server key or hostname).\n");
    return;
  }
  auto client = getServerConnection();
  if (!client) {
    print("Error: could not authenticate with server - {}\n", client.error().message());
    return;
  }
  // Blocks here until the coroutine finishes on the process loop; the result's status tells
  // whether the deletion went through.
  auto deleted = ProcessLoop().run(deleteKey(*client, config.ServerKey));
  if (!deleted.status) {
    print("Error: could not authenticate with server - {}\n", deleted.status.error().message());
  } else {
    print("Deleted authentication key on server, this tunnel is no longer usable.\n");
  }
  // Reached after success and failure alike, so a connection that was obtained is closed either
  // way. A new early return below getServerConnection would have to close it too.
  closeServerConnection();
}

}  // namespace

void InitUnmanagedCmds() {
  auto& o = Opts();
  auto& unmanaged = MakeTopLevel("unmanaged", "Unmanaged (self-hosted) client configuration").Run(configureUnmanaged);
  unmanaged.Add("configure", "Setup tunnel with unmanaged server")
      .Run(configureUnmanaged)
      .Flag("--key", o.serverKeyFlag, "", "use pre-generated authentication key for tunnel")
      .Flag("--hostname", o.serverHostname, "", "hostname (e.g. wirlet.example.com) for the Wirlet server")
      .Flag("--registration", o.registration, "",
            "use registration token to generate authentication key for new tunnel")
      .Flag("--id", o.tunnelID, "", "ID that can 'group' generated tunnel keys under (name, device, HW address, ...)")
      .Flag("--tunnel-hostname", o.tunnelHostname, "",
            "fully-qualified domain (note: DNS needs to be setup to resolve and be useful)")
      .Flag("--name", o.tunnelName, "", "name for the tunnel")
      .Flag("--doh", o.doh, false, "use DNS-over-HTTP for domain resolution")
      .Flag("--reconnect-attempts", o.reconnectAttempts, kDefaultReconnectAttempts,
            "max attempts to reconnects (<0, e.g. -1, implies attempt forever)")
      .Flag("--reconnect-wait", o.reconnectWait, kDefaultReconnectWait,
            "seconds to wait before re-connecting to server");
  // This handler is wrapped in initCommands because it reads an existing configuration; configure
  // runs bare, since it builds its own through setupConfigFile.
  unmanaged.Add("shutdown", "Shutdown the tunnel and remove client configuration")
      .Run(initCommands(shutdownTunUnmanaged, false));
}

}  // namespace qrytide::commands
