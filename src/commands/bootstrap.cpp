/*
 * Wraps command handlers so that they run only once a configuration is loaded. The file's path
 * travels through the shared options: it is searched for or taken from there, written back, then
 * decoded into the process-wide Configuration that the later steps read and save. Handing over to
 * a downloaded release comes after the load, since it needs the update record, and before the
 * version stamp and the policy. A step that fails either returns false, which skips the handler,
 * or ends the process.
 */
#include "commands/bootstrap.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "commands/commands.h"
#include "commands/configure.h"
#include "commands/files.h"
#include "modules/process/guard.h"
#include "modules/release/release.h"
#include "modules/service/server_connection.h"
#include "platform/http/url.h"
#include "platform/output.h"
#include "qrytide/config_file.h"
#include "qrytide/endpoint.h"
#include "quarrytide/client.h"

namespace qrytide::commands {

using platform::print;

namespace {

// stat follows symbolic links, so a link to a file passes; so does anything else that is not a
// folder.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Commands that manage the releases themselves never hand over to one.
bool managesReleases(const Command& cmd) {
  // Only "update" itself and its direct subcommands count. Parent() is tested first because it can
  // be null.
  return cmd.Name() == "update" || (cmd.Parent() && cmd.Parent()->Name() == "update");
}

// Removes the update record and saves; a failed save ends the process.
void clearUpdate(Configuration& config, std::string_view notice) {
  config.Update.reset();
  if (auto st = config.Save(); !st) {
    print("Error: {}\n", st.error().message());
    platform::exit_process(1);
  }
  print(notice);
}

// Step 8: hand the run over to an enabled, newer downloaded release.
void handOff(Configuration& config) {
  // Returns to the caller when the release cannot take over, so this client carries on with the
  // command. Once the release has run, this function does not return.
  if (!releaseRunnable(config)) {
    clearUpdate(config, "Warning: updated client release info in configuration is invalid, clearing...\n\n");
    return;
  }
  if (!release::IsLatestNewer(ClientVersion, config.Update->Version)) {
    clearUpdate(config, "Info: version of this client is newer than update in the configuration file, removing...\n\n");
    return;
  }
  const auto& argv = ProcessArgs();
  // Drops the program name. The size test keeps begin() + 1 within the vector when argv is empty
  // and yields no arguments then.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  auto run = runRelease(config.Update->Path, args);
  // No result means the release could not be started: this client goes on and the update record is
  // kept. A release that started and then failed is not repeated here; its status becomes this
  // process's own.
  if (!run) {
    print("Error: {}\n", run.error().message());
    print(">> Executing host-installed client <<\n\n");
    return;
  }
  if (!run->failure.empty()) print("Error: {}\n", run->failure);
  platform::exit_process(run->status);
}

// Steps 1 to 13; false when the command must end without its handler.
bool bootstrap(Command& cmd, bool requiresService) {
  auto& o = Opts();
  if (o.isUpdated) {
    const auto& argv = ProcessArgs();
    print(">> Executing fork w/update: {} <<\n\n", argv.empty() ? "" : absPath(argv[0]));
  }
  Configuration& config = DefaultConfig();

  std::string path;
  if (o.config.empty()) {
    path = findConfigPath(HomeDir(), {std::begin(kSystemConfigPaths), std::end(kSystemConfigPaths)});
  } else {
    path = o.config;
    // Only a path given in the options is created when missing. The search for default locations
    // never creates a file; it leaves path empty instead.
    if (!exists(path)) {
      config.Version = ClientVersion;
      if (auto st = EncodeFile(path, config); !st) {
        print("Error: attempted to create empty configuration file '{}' but failed - {}\n", path,
              st.error().message());
        return false;
      }
    }
  }

  o.config = path;

  if (o.serviceEndpoint.empty()) {
    print("Invalid host:port for Quarrytide service");
    return false;
  }
  if (auto st = SetServiceEndpoint(o.serviceEndpoint); !st) {
    print("Error setting service endpoint: {}\n", st.error().message());
    return false;
  }

  // The path is read again from the options after the configure steps, because the local copy is
  // still empty at that point.
  if (path.empty() && configureIfMissing) {
    print("No configuration file found... running configure steps.\n\n");
    configureClient(cmd, {});
    path = o.config;
  }

  if (auto st = DecodeFile(path, config); !st) {
    print("Using path '{}' for configuration:\n\n", path);
    print("Error: {}\n", st.error().message());
    return false;
  }
  // Must be set before handOff, since releaseRunnable builds the updates folder from DirPath.
  config.ConfigPath = path;
  config.DirPath = ConfigDirOf(path);

  // The isUpdated test stops a release that was itself started by a hand-over from handing over
  // again.
  if (!managesReleases(cmd) && config.Update && !o.isUpdated && config.Update->Enable) handOff(config);

  // A run started as a downloaded release leaves the stored version alone; otherwise a differing
  // version is replaced and saved at once.
  if (o.isUpdated) {
    config.IsUpdated = true;
  } else if (config.Version != ClientVersion) {
    config.Version = ClientVersion;
    if (auto st = config.Save(); !st) {
      print("Error: {}\n", st.error().message());
      return false;
    }
  }

  policyPath = config.DirPath + "/policy.json";
  // A missing policy file is no error and a folder in its place only warns, but a file that does
  // not decode ends the command.
  if (struct stat st {}; ::stat(policyPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      print("Warning: {} expected to be a file\n", policyPath);
    } else {
      policyRef = &policy::DefaultPolicy();
      if (auto decoded = DecodeFile(policyPath, *policyRef); !decoded) {
        print("Using path '{}' for policy:\n\n", policyPath);
        print("Error: {}\n", decoded.error().message());
        return false;
      }
    }
  }

  // Placed before the early return below so that commands on unmanaged configurations get the
  // outbound settings too.
  applyOutboundSettings();

  if (config.Unmanaged || !requiresService) return true;

  auto hostPort = GetServiceHostPort();
  if (!hostPort) {
    print("Error getting service connection info: {}\n", hostPort.error().message());
    return false;
  }
  if (auto st = quarrytide::Init(hostPort->scheme, hostPort->host, hostPort->port, config.UseDOH); !st) {
    print("{}\n", st.error().message());
    return false;
  }
  // A failed ping is only reported. The handler still runs, so it has to cope with an unreachable
  // service.
  if (auto pong = quarrytide::Ping(); !pong || !*pong) print("Error: can't connect to quarrytide service\n");
  return true;
}

}  // namespace

Handler initCommands(Handler handler, bool requiresService) {
  // The handler is captured by value because the returned function outlives this call.
  return [handler = std::move(handler), requiresService](Command& cmd, const Args& args) {
    if (bootstrap(cmd, requiresService)) handler(cmd, args);
  };
}

void refuseWhileTunnelRuns() {
  if (!process::Check()) return;
  print("Error: a tunnel is running on this configuration and would overwrite this change; stop the tunnel "
        "first, or make the change through the running tunnel's management API.\n");
  platform::exit_process(1);
}

Handler initWritingCommands(Handler handler, bool requiresService) {
  return initCommands(
      [handler = std::move(handler)](Command& cmd, const Args& args) {
        // Runs inside the wrapped handler, so the configuration is already loaded when the guard
        // is asked and the handler has not yet written anything.
        refuseWhileTunnelRuns();
        handler(cmd, args);
      },
      requiresService);
}

std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the account has no record, so both are tested.
  // pw_dir points into buf, which is why the result is copied into a string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

std::string homeConfigPath(const std::string& home) { return home + "/.qrytide/config.json"; }

void applyOutboundSettings() {
  const auto& o = Opts();
  service::TLSInsecure = o.tlsInsecure;
  service::SOCKS5Address = o.socks5;
  service::SOCKS5Auth = o.socks5Auth;
}

std::string findConfigPath(const std::optional<std::string>& home, const std::vector<std::string>& systemPaths) {
  if (home) {
    std::string path = homeConfigPath(*home);
    if (isFile(path)) return path;
  }
  for (const auto& path : systemPaths) {
    if (isFile(path)) return path;
  }
  return "";
}

// Works on the text alone, so symbolic links are not resolved and the path need not exist. With
// the working folder "/srv", "a.json" becomes "/srv/a.json".
std::string absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return platform::http::cleanPathLexical(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return platform::http::cleanPathLexical(std::string(cwd) + "/" + path);
}

std::string updatesDir(const Configuration& config) { return config.DirPath + "/updates"; }

bool releaseRunnable(const Configuration& config) {
  if (!config.Update || config.Update->Path.empty()) return false;
  char dir[PATH_MAX], file[PATH_MAX];
  // realpath resolves links and ".." and fails for a missing path, so real locations are compared:
  // a link inside the updates folder that points outside it is refused.
  if (!::realpath(updatesDir(config).c_str(), dir) || !::realpath(config.Update->Path.c_str(), file)) return false;
  // The trailing slash keeps sibling folders out: "/c/updates-old/x" starts with "/c/updates" but
  // not with "/c/updates/".
  std::string inside = std::string(dir) + "/";
  return std::string_view(file).starts_with(inside) && isFile(file);
}

}  // namespace qrytide::commands
