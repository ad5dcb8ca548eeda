// The configuration wizard of a tunnel on the hosted service: sign-in (e-mail
// and password, a browser, or a credentials file), region and edge server,
// and the closing text. Every step prints its own error and most end the
// process; the path step and the reconnect options are in setup.h.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/table.h"
#include "platform/error.h"
#include "platform/json.h"
#include "qrytide/config.h"
#include "quarrytide/records.h"

namespace qrytide::commands {

// The pause between two polls of a sign-in in a browser.
inline constexpr std::chrono::seconds kIdentPollInterval{2};
// Sign-ins tried with e-mail and password before the wizard gives up.
inline constexpr int kLoginAttempts = 5;

// The closing text's help and support addresses, settings of the deployment.
inline constexpr const char* kDocsURL = "https://docs.quarrytide.com";
inline constexpr const char* kTutorialsURL = "https://quarrytide.com/tutorials";
inline constexpr const char* kSupportEmail = "support@quarrytide.com";
inline constexpr const char* kSocialHandle = "@quarrytide";

// One row of the region chooser: the number to type and the region.
struct regionRecord : Record {
  regionRecord(int i, std::string r) : Index(i), Region(std::move(r)) {}
  int Index = 0;
  std::string Region;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

// The service's servers grouped by region: regions numbered from 1 in the
// order of their first eligible server, and each region's eligible servers
// in the service's order.
struct ServersByRegion {
  std::vector<quarrytide::Server> servers;  // the whole list
  std::vector<regionRecord> regions;
  std::map<std::string, std::vector<quarrytide::Server>> byRegion;
};

// Whether a server may take a tunnel: active, and without a limit or below it.
bool eligibleServer(const quarrytide::Server& s);
// Groups a server list.
ServersByRegion groupServers(std::vector<quarrytide::Server> servers);
// Lists the servers (with --debug's marker) and groups them.
platform::Result<ServersByRegion> getServersByRegion();

// The `configure` handler: path, service client, sign-in, reconnect options,
// region and server, closing text. The bootstrap also runs it when a command
// that asks for it finds no configuration file.
void configureClient(Command& cmd, const Args& args);

// The interactive sign-ins: each stores "key" and "hostname" and saves, or
// prints its error and ends the process.
void initWithURL(Configuration& config);
void initWithLogin(Configuration& config);
// The e-mail address from a line of standard input and the password read
// from the terminal with echo off, both trimmed; a failure ends the process.
std::pair<std::string, std::string> getLogin();

// The region prompt and the join of a random server of the chosen region;
// saves "serverKey" and "serverHost". The error is the text to print.
platform::Status setupNetworkServer();
// "Tunnel configuration:", how to start it, where to get help.
void printNextSteps(const Configuration& config);

// The credentials file of `configure --json`.
struct authParams {
  std::string Email;
  std::string Password;
  std::string Region;  // as the service's server list spells it
  friend constexpr auto jsonFields(platform::json::Tag<authParams>) {
    using platform::json::field;
    return platform::json::fields(field("email", &authParams::Email), field("password", &authParams::Password),
                                  field("region", &authParams::Region));
  }
};

// The sign-in from the --json file and the join of a random server of its
// region; every failure ends the process.
void initWithJSON(Configuration& config);
void setupLogin(Configuration& config, const std::string& email, const std::string& password,
                const std::string& region);
platform::Status setupServerWithRegion(const std::string& region);

}  // namespace qrytide::commands
