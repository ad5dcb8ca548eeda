// Setting up a configuration file: where it lives (given with --config, or
// chosen at a prompt), the backup of the file it replaces, the reconnect
// options, and the unattended registration with a self-hosted edge server
// that the environment asks for.
//
//   if (!DefaultConfig().IsValid() && initAutoConf()) {
//     if (auto st = autoConfigureTun(); !st) ... st.error().message() ...
//   }
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "qrytide/config.h"
#include "qrytide/config_file.h"
#include "wirlet/session.h"

namespace qrytide::commands {

// Prints the text and ends the process with status 1.
[[noreturn]] void printAndExit(std::string_view text);

// Settles the configuration path (--config, else the chooser on standard
// input), moves a file already there aside to ".backup" and writes the first
// version of the new file: the process-wide configuration with "version" and
// "doh" set. Every failure prints its error and ends the process with 1.
Configuration& setupConfigFile();

// Renames an existing file at path to path + ".backup", replacing an older
// backup; nothing when there is no such file, or when a backup exists and the
// file is a set-up stub (isSetupStub) or already holds `next`, the first file
// this set-up writes: failed set-ups never replace the backup of a real
// configuration (`start` and `daemon` rewrite the settings they loaded). A
// failed rename prints its error and ends the process with 1.
void backupExistingConfig(const std::string& path, std::string_view next);

// True when the file holds a JSON object with no keys but "version" and
// "doh": what setupConfigFile writes before anything else is known.
bool isSetupStub(const std::string& path);

// Copies the reconnect options that differ from their defaults (20 attempts,
// 30 seconds) into the configuration; a negative wait is refused with a
// warning. Nothing is saved.
void setupReconnect(Configuration& config);

// The places the chooser offers: the system-wide files, then the home
// folder's ".qrytide/config.json" when the home folder is known.
std::vector<std::string> configPathCandidates();

// One line of standard input without its line break; end of input before a
// line break is an error. Reads byte by byte, so nothing is taken from input
// meant for whoever reads next.
platform::Result<std::string> readInputLine();

// Prints the prompt and reads one line from the terminal on standard input,
// not echoed. Echo is off before the prompt shows, so nothing typed after it
// is ever echoed; a signal that ends the process meanwhile puts the
// terminal's settings back first. Anything but a terminal fails
// ("inappropriate ioctl for device").
platform::Result<std::string> readPassword(std::string_view prompt);

// The first decimal integer of a text: leading blanks, an optional sign,
// digits (what follows is ignored). None for anything else.
std::optional<int> firstInteger(std::string_view text);

// Reads up to five lines for a number from 1 to count, printing the prompt
// "\nInput selection [#]: " again after each line that selected nothing; a
// line without a number keeps the previous line's. A read failure counts as a
// line that selected nothing unless failOnRead, where it prints "Error: could
// not read input" and ends the process with 1. None when nothing was selected.
std::optional<int> readSelection(int count, bool failOnRead);

// Off at start; ENABLE_GATEWAY turns it on (initAutoConf).
inline bool enableGateway = false;

// Reads the unattended set-up's environment into the option variables and the
// gateway switch; true when a self-hosted server and a registration token are
// both named. Every variable is applied whatever the result.
bool initAutoConf();

// Registers a new tunnel with the server initAutoConf named and saves the
// configuration from setupConfigFile, marked self-hosted. Prints nothing but
// the set-up's own warnings; the caller reports the error.
platform::Status autoConfigureTun();

// Which step of a registration failed.
enum class RegisterStep { client, registration };
struct RegisterFailure {
  RegisterStep step;
  platform::Error error;
};
// Registers a new tunnel with the self-hosted server at "https://" + host
// (with --tls-insecure); the session opened for it is logged out on the way
// out, whatever the result. A refusal carries the server's message.
std::expected<wirlet::RegisterResponse, RegisterFailure> registerTunnel(const std::string& host,
                                                                        const wirlet::RegisterRequest& request,
                                                                        bool doh);

}  // namespace qrytide::commands
