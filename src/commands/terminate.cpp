// `terminate` (and the hidden `shutdown`): destroys the tunnel on the hosted
// service after a confirmation and puts the configuration file aside.
#include <cerrno>
#include <cstdio>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/setup.h"
#include "platform/output.h"
#include "platform/syserror.h"
#include "platform/unicode.h"
#include "quarrytide/client.h"

namespace qrytide::commands {

using platform::print;

namespace {

// Questions asked before the command gives up.
constexpr int kConfirmPrompts = 6;

enum class Answer { yes, no, none };

// Asks until "y" or "n" (any case, blanks around ignored), at most
// kConfirmPrompts times; end of input ends the process.
Answer confirm() {
  for (int i = 0; i < kConfirmPrompts; ++i) {
    print("Terminate the tunnel?\n\nThis operation will destroy the tunnel and cannot be reversed. Allocated ports "
          "will be returned to the server.\n\nAre you *really* sure? [y/n]: ");
    auto line = readInputLine();
    if (!line) printAndExit("Error: could not read input\n");
    std::string answer = platform::unicode::toLower(platform::unicode::trimSpace(*line));
    if (answer == "y") return Answer::yes;
    if (answer == "n") return Answer::no;
  }
  return Answer::none;
}

void shutdownTun(Command&, const Args&) {
  const Configuration& config = DefaultConfig();
  if (config.Key.empty()) {
    print("Error: this feature is for tunnels configured with Quarrytide.\n");
    return;
  }
  if (confirm() != Answer::yes) {
    print("\nAborting operation\n");
    return;
  }
  if (!quarrytide::Auth(config.Key)) {
    print("Error: could not authenticate\n");
    return;
  }
  const bool remove = Opts().terminateRemove;
  if (auto shut = quarrytide::ShutdownTunnel({.Remove = remove}); !shut) {
    print("Error: {}\n", shut.error().message());
    return;
  }
  const std::string& path = config.ConfigPath;
  const std::string aside = path + ".shutdown";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    print("Tunnel has been shutdown with errors '{}'\n",
          platform::pathError("rename " + path, aside, errno).message());
    return;
  }
  print(remove ? "Tunnel has been shutdown and deleted\n" : "Tunnel has been shutdown\n");
}

// A missing configuration runs the wizard first: there is a tunnel to
// terminate only once it is configured.
void shutdownTunIfConfigured(Command& cmd, const Args& args) {
  configureIfMissing = true;
  initCommands(shutdownTun, true)(cmd, args);
}

}  // namespace

void InitShutdownCmds() {
  auto& o = Opts();
  MakeTopLevel("shutdown", "Shutdown the tunnel and remove client configuration")
      .Hidden()
      .Run(shutdownTunIfConfigured)
      .Flag("--rm", o.terminateRemove, false, "delete tunnel and related data");
  MakeTopLevel("terminate", "Terminate will destroy the tunnel and remove client configuration")
      .Run(shutdownTunIfConfigured)
      .Flag("--rm", o.terminateRemove, false, "delete tunnel and related data");
}

}  // namespace qrytide::commands
