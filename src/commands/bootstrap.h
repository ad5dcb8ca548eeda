// The preparation nearly every command runs before its handler: find (or
// create) the configuration file and load it, hand the run over to a newer
// downloaded release, stamp the running version, load the policy file, hand
// the outbound settings to the service runtime and, when asked, reach the
// service's web API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "modules/policy/policy.h"
#include "qrytide/config.h"

namespace qrytide::commands {

// A handler that runs the bootstrap, then `handler` with the same command
// and arguments; requiresService asks for the service API client to be set
// up and pinged. A failed step prints its error and ends the command.
Handler initCommands(Handler handler, bool requiresService);
// initCommands for a command that writes the configuration or the policy:
// refused while a tunnel runs on the configuration (refuseWhileTunnelRuns).
Handler initWritingCommands(Handler handler, bool requiresService);

// While a tunnel on the loaded configuration runs (the single-instance guard
// that start and the daemon take answers), its next save would write its own
// rules over a change made to the file: prints an error that names the ways
// out (stop the tunnel, or make the change through the running tunnel's
// management API) and ends the process with status 1.
void refuseWhileTunnelRuns();

// Off at start; the pre-run steps of the commands that set up a missing
// configuration turn it on.
inline bool configureIfMissing = false;

// "policy.json" in the configuration's folder, and the loaded policy (the
// process-wide one) when that file exists and was read; null otherwise.
inline std::string policyPath;
inline policy::Policy* policyRef = nullptr;

// The current user's home folder: $HOME when set and not empty, else the
// account record's; none when neither is known.
std::optional<std::string> HomeDir();

// The configuration file in a home folder: "<home>/.qrytide/config.json".
std::string homeConfigPath(const std::string& home);

// Hands --tls-insecure, --socks5 and --socks5-auth to the service runtime,
// whose edge-session clients use them.
void applyOutboundSettings();

// Where the bootstrap looks for a configuration file when --config is not
// given: the home folder's ".qrytide/config.json" (when the home is known),
// then the system-wide files.
inline constexpr const char* kSystemConfigPaths[] = {"/etc/qrytide/config.json", "/data/config.json"};
// The first candidate that exists and is not a folder; "" when none does.
std::string findConfigPath(const std::optional<std::string>& home,
                           const std::vector<std::string>& systemPaths);

// The path made absolute against the working folder and cleaned; unchanged
// when the working folder is unknown.
std::string absPath(const std::string& path);

// The release folder of the configuration: DirPath + "/updates".
std::string updatesDir(const Configuration& config);
// Whether the update record's executable can be run: it must exist and
// resolve to a file inside the release folder, so that a configuration from
// elsewhere cannot name a program to run.
bool releaseRunnable(const Configuration& config);

// Runs the release at path with this process's arguments after the first and
// "--is-updated", sharing standard input, output and error, and waits for it.
// While it runs, interrupt and terminate signals go to it alone (it starts
// with their default actions; this process ignores them). Returns the
// child's exit status (128 + the signal when one ended it) together with the
// failure text ("exit status 3", "signal: interrupt"), or the error when it
// could not be started.
struct ReleaseRun {
  int status = 0;
  std::string failure;  // empty when it ended with status 0
};
platform::Result<ReleaseRun> runRelease(const std::string& path, const std::vector<std::string>& args);

}  // namespace qrytide::commands
