/*
 * Builds a client configuration, from terminal prompts or from environment variables, and
 * registers a tunnel with the edge server. On the unattended path initAutoConf moves the
 * environment into the shared options; autoConfigureTun then saves a first file, registers through
 * a short-lived session client and saves again with the reply. Options and configuration are
 * process-wide objects changed in place, so initAutoConf has to run first. A failed first save
 * ends the process, while a failed registration is returned to the caller.
 */
#include "commands/setup.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/server.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/output.h"
#include "platform/syserror.h"
#include "platform/unicode.h"
#include "qrytide/config_file.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::commands {

using platform::print;

namespace {

// Lines the choosers read before they give up.
constexpr int kSelectionLines = 5;
// The ports of the gateway the environment turns on.
constexpr int kGatewayHTTPPort = 80;
constexpr int kGatewayTLSPort = 443;

// An unset variable and an empty one both give "", so callers need only test for emptiness.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The match is exact: "TRUE" or "yes" leaves the switch off.
bool envSwitch(const char* name) {
  std::string v = env(name);
  return v == "1" || v == "true";
}

platform::Task<platform::Result<wirlet::client::TunnelPtr>> makeClient(std::string uri, bool insecure, bool doh) {
  co_return co_await wirlet::client::newTunnelWithURI(std::move(uri), insecure, doh);
}

// The request is taken by value, so it lives in the coroutine's frame and the pointer given to
// Register stays valid across the await.
platform::Task<wirlet::client::Replied<wirlet::RegisterResponse>> sendRegister(wirlet::client::TunnelPtr client,
                                                                              wirlet::RegisterRequest request) {
  co_return co_await client->Register(&request);
}

platform::Task<void> logout(wirlet::client::TunnelPtr client) { (void)co_await client->Logout(); }

// Logs a session client out on the process loop when it goes out of scope.
class LogoutOnExit {
 public:
  explicit LogoutOnExit(wirlet::client::TunnelPtr client) : client_(std::move(client)) {}
  // Blocks until the logout has run on the process loop, so the object must be destroyed on
  // another thread.
  ~LogoutOnExit() { ProcessLoop().run(logout(client_)); }
  LogoutOnExit(const LogoutOnExit&) = delete;
  LogoutOnExit& operator=(const LogoutOnExit&) = delete;

 private:
  wirlet::client::TunnelPtr client_;
};

}  // namespace

// Callers rely on this not returning: setupConfigFile dereferences its selection right after the
// check that ends here.
void printAndExit(std::string_view text) {
  print(text);
  platform::exit_process(1);
}

std::vector<std::string> configPathCandidates() {
  std::vector<std::string> paths(std::begin(kSystemConfigPaths), std::end(kSystemConfigPaths));
  if (auto home = HomeDir()) paths.push_back(homeConfigPath(*home));
  return paths;
}

// Reads one byte at a time so that nothing after the newline is consumed and the next prompt finds
// it. Input that ends before a newline is the failure "EOF", and the characters read so far are
// dropped.
platform::Result<std::string> readInputLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(platform::pathError("read", "/dev/stdin", errno));
    if (n == 0) return platform::fail("EOF");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

namespace {

// The terminal's settings while echo is off, put back by a signal that ends
// the process during the password prompt.
termios savedTerminal{};

// Runs as a signal handler, so it keeps to async-signal-safe calls. Raising the signal again under
// its default action ends the process by that signal, which is what the parent then sees.
void restoreTerminalAndDie(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

platform::Result<std::string> readPassword(std::string_view prompt) {
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    // Saved first, since printing may change errno.
    int err = errno;
    print(prompt);
    return platform::fail(platform::errnoText(err));
  }
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode delivers whole edited lines, ISIG keeps Ctrl-C raising its signal, and ICRNL
  // turns the Enter key's carriage return into the newline readInputLine waits for.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // TCSANOW: what was typed ahead stays to be read.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return platform::fail(platform::errnoText(errno));
  struct sigaction restore {}, oldInt {}, oldTerm {}, oldHup {};
  restore.sa_handler = restoreTerminalAndDie;
  sigemptyset(&restore.sa_mask);
  ::sigaction(SIGINT, &restore, &oldInt);
  ::sigaction(SIGTERM, &restore, &oldTerm);
  ::sigaction(SIGHUP, &restore, &oldHup);
  print(prompt);
  // The result is held, not returned at once, so that a failed read also puts back the terminal
  // and the three signal actions.
  auto line = readInputLine();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  return line;
}

// Reads a leading integer and ignores what follows: " 42abc" gives 42, while "abc", a lone "-" and
// a number too large for int give nothing.
std::optional<int> firstInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\v' ||
                             text[i] == '\f' || text[i] == '\n')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digits = i;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == i) return std::nullopt;
  // Parsed with its sign, so that the smallest int fits.
  std::string number = (negative ? "-" : "") + std::string(text.substr(i, digits - i));
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A failed read uses up one of the tries unless failOnRead ends the process. `number` outlives a
// line, but only a rejected value can remain in it, so a later line without a number is rejected
// as well.
std::optional<int> readSelection(int count, bool failOnRead) {
  int number = 0;
  for (int i = 0; i < kSelectionLines; ++i) {
    auto line = readInputLine();
    if (!line) {
      if (failOnRead) printAndExit("Error: could not read input\n");
      continue;
    }
    if (auto n = firstInteger(*line)) number = *n;
    if (number >= 1 && number <= count) return number;
    print("\nInput selection [#]: ");
  }
  return std::nullopt;
}

// An absent or unreadable file, or one that is not a JSON object, is no stub. Keys are compared in
// lower case, and a single key beyond the two allowed makes it a real configuration; an empty
// object passes.
bool isSetupStub(const std::string& path) {
  auto text = platform::readFileIfPresent(path);
  if (!text || !*text) return false;
  platform::json::Value value;
  if (!platform::json::decode(**text, value) || !value.is_object()) return false;
  for (const auto& [key, _] : value.items()) {
    const std::string name = platform::unicode::toLower(key);
    if (name != "version" && name != "doh") return false;
  }
  return true;
}

// `next` is the text about to be written to the path. Nothing is moved when no file is there.
void backupExistingConfig(const std::string& path, std::string_view next) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // A set-up that failed before left its first file behind: it is written
  // over in place, and the backup of the configuration before it survives.
  struct stat old {};
  if (S_ISREG(st.st_mode) && ::lstat((path + ".backup").c_str(), &old) == 0) {
    if (isSetupStub(path)) return;
    if (auto text = platform::readFileIfPresent(path); text && *text && **text == next) return;
  }
  // The qualified name is needed: unqualified, it would find this two-argument function, which
  // hides the one in the outer namespace.
  if (auto moved = qrytide::backupExistingConfig(path); !moved) printAndExit(moved.error().message() + "\n");
}

// The reconnection record is created only for a value that differs from its default, so default
// options leave the configuration untouched. A negative interval is dropped with a warning, but
// attempts recorded before it stay.
void setupReconnect(Configuration& config) {
  const auto& o = Opts();
  auto record = [&]() -> ReconnectionOpts& {
    if (!config.Reconnection) config.Reconnection.emplace();
    return *config.Reconnection;
  };
  if (o.reconnectAttempts != kDefaultReconnectAttempts) record().Attempts = o.reconnectAttempts;
  if (o.reconnectWait == kDefaultReconnectWait) return;
  if (o.reconnectWait < 0) {
    print("Warning: invalid value for reconnect timeout interval, must be > 0, using default timeout {}s\n\n",
          kDefaultReconnectWait);
    return;
  }
  record().Interval = o.reconnectWait;
}

Configuration& setupConfigFile() {
  auto& o = Opts();
  Configuration& config = DefaultConfig();
  auto checkDir = [&] {
    if (auto st = checkDirToConfig(o.config); !st) printAndExit("Error: internal error - " + st.error().message() + "\n");
  };

  // The first file of the set-up: the loaded settings with the running
  // version.
  auto firstFile = [&] {
    // Reads o.config, so it may run only once the path is known; hence the menu branch calls it
    // after the selection.
    config.ConfigPath = o.config;
    config.DirPath = ConfigDirOf(o.config);
    config.Version = ClientVersion;
    config.UseDOH = o.doh;
    return platform::json::encodeIndent(config) + "\n";
  };

  if (!o.config.empty()) {
    backupExistingConfig(o.config, firstFile());
    checkDir();
  } else {
    auto candidates = configPathCandidates();
    print("Choose a path to the configuration file:\n");
    for (std::size_t i = 0; i < candidates.size(); ++i) print("[{}] {}\n", i + 1, candidates[i]);
    print("\nInput selection [#]: ");
    auto chosen = readSelection(static_cast<int>(candidates.size()), true);
    if (!chosen) printAndExit("Error: internal error\n");
    // The menu counts from 1, so input 2 picks candidates[1]; readSelection has already kept the
    // number within the list.
    o.config = candidates[static_cast<std::size_t>(*chosen - 1)];
    checkDir();
    backupExistingConfig(o.config, firstFile());
  }

  if (auto st = EncodePrettyFile(o.config, config); !st) {
    printAndExit(fmt::format("Error: could not save configuration to selected path '{}' - {}\n", o.config,
                      st.error().message()));
  }
  return config;
}

std::expected<wirlet::RegisterResponse, RegisterFailure> registerTunnel(const std::string& host,
                                                                        const wirlet::RegisterRequest& request,
                                                                        bool doh) {
  auto client = ProcessLoop().run(makeClient("https://" + host, Opts().tlsInsecure, doh));
  if (!client) return std::unexpected(RegisterFailure{RegisterStep::client, std::move(client).error()});
  // Made before the request is sent, so the session is logged out whether registration succeeds or
  // fails.
  LogoutOnExit logoutOnExit(*client);
  auto replied = ProcessLoop().run(sendRegister(*client, request));
  if (!replied.status) {
    return std::unexpected(RegisterFailure{RegisterStep::registration, std::move(replied.status).error()});
  }
  return std::move(*replied.reply);
}

// The four text options are overwritten even when their variables are unset; the numbers and
// switches change only when a usable value is found. The result is true only with both a server
// host name and a registration token.
bool initAutoConf() {
  auto& o = Opts();
  o.serverHostname = env("WIRLET_HOSTNAME");
  o.registration = env("REGISTRATION_TOKEN");
  o.tunnelName = env("TUNNEL_NAME");
  o.tunnelHostname = env("TUNNEL_HOSTNAME");
  bool requested = !o.serverHostname.empty() && !o.registration.empty();
  if (auto n = firstInteger(env("RECONNECT_INTERVAL"))) o.reconnectWait = *n;
  if (auto n = firstInteger(env("RECONNECT_ATTEMPTS"))) o.reconnectAttempts = *n;
  if (envSwitch("USE_DOH")) o.doh = true;
  if (envSwitch("ENABLE_GATEWAY")) enableGateway = true;
  return requested;
}

// The first save happens before registration, so a failed attempt leaves that file behind for
// backupExistingConfig to recognise next time. The settings made here reach the disk only with the
// final save.
platform::Status autoConfigureTun() {
  const auto& o = Opts();
  Configuration& config = setupConfigFile();
  config.Unmanaged = true;
  config.UseDOH = o.doh;
  if (enableGateway) config.Gateway = GatewayConfig{.HTTP = kGatewayHTTPPort, .TLS = kGatewayTLSPort};
  setupReconnect(config);
  auto registered = registerTunnel(
      o.serverHostname,
      {.Token = o.registration, .ID = o.tunnelID, .Hostname = o.tunnelHostname, .Name = o.tunnelName},
      config.UseDOH);
  if (!registered) return platform::fail(std::move(registered).error().error);
  config.ServerHost = o.serverHostname;
  config.ServerKey = registered->Key;
  config.Hostname = registered->Hostname;
  return EncodePrettyFile(o.config, config);
}

}  // namespace qrytide::commands
