// `configure`: the interactive set-up of a tunnel on the hosted service.
#include "commands/configure.h"

#include <thread>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/setup.h"
#include "platform/output.h"
#include "platform/unicode.h"
#include "qrytide/endpoint.h"
#include "quarrytide/client.h"
#include "vemo/crypto/rand/rand.h"

namespace qrytide::commands {

using platform::print;

namespace {

// Stores what a sign-in handed out and saves; a failed save is not reported
// (the server step saves again and reports).
void storeSignIn(Configuration& config, const quarrytide::IdentAuthResponse& reply) {
  // Callers must have checked that the sign-in succeeded, since both fields are overwritten in
  // memory even if the save then fails.
  config.Key = reply.Key;
  config.Hostname = reply.Hostname;
  (void)EncodePrettyFile(Opts().config, config);
}

// Drops the reply's content and keeps success or the error, so that callers can treat the call as
// a plain status.
platform::Status statusOf(const platform::Result<quarrytide::BasicResponse>& r) {
  if (!r) return std::unexpected(r.error());
  return platform::ok();
}

// Joins one of the servers picked at random, sending `region`, and saves the
// edge server's host and key.
platform::Status joinRandomServer(Configuration& config, const std::vector<quarrytide::Server>& servers,
                                  const std::string& region) {
  // Also keeps the remainder below from dividing by zero.
  if (servers.empty()) return platform::fail("Error: internal error, could not match selection to server");
  // The remainder turns the draw into an index: with 3 servers a draw of 7 picks index 1.
  const auto& server = servers[static_cast<std::size_t>(vemo::rand::Int() % static_cast<std::int64_t>(servers.size()))];
  auto joined = quarrytide::JoinServer({.ServerID = server.ID, .Region = region});
  if (!joined) {
    return platform::fail(fmt::format("Error: could not join selected server '{}' - {}", server.Hostname,
                                      joined.error().message()));
  }
  // Written only after the join succeeded, so a refused join leaves the previous server in the
  // configuration. Unlike in storeSignIn, a failed save is an error here.
  config.ServerKey = joined->ServerKey;
  config.ServerHost = joined->ServerHost;
  if (auto st = EncodePrettyFile(Opts().config, config); !st) {
    return platform::fail("Error: internal error - " + st.error().message());
  }
  return platform::ok();
}

}  // namespace

std::vector<std::string> regionRecord::Headers() const { return {"#", "Region"}; }
std::vector<std::string> regionRecord::RowData() const { return {std::to_string(Index), Region}; }

bool eligibleServer(const quarrytide::Server& s) {
  // A limit below 1 means no limit. With a limit of 5, a server holding 4 tunnels is eligible and
  // one holding 5 is not.
  return s.IsActive() && (s.MaxTunnels < 1 || s.NumTunnels != s.MaxTunnels);
}

ServersByRegion groupServers(std::vector<quarrytide::Server> servers) {
  ServersByRegion out;
  for (const auto& s : servers) {
    if (!eligibleServer(s)) continue;
    auto& list = out.byRegion[s.Region];
    // Must run before the push: an empty list means this is the region's first eligible server.
    // Regions are thus numbered from 1 in order of first appearance, and a region with no eligible
    // server is not offered.
    if (list.empty()) out.regions.emplace_back(static_cast<int>(out.regions.size()) + 1, s.Region);
    list.push_back(s);
  }
  // Moved only after the loop, which reads the list and copies the eligible servers out of it. The
  // full list, ineligible servers included, is kept here.
  out.servers = std::move(servers);
  return out;
}

platform::Result<ServersByRegion> getServersByRegion() {
  QRY_TRY(auto servers, quarrytide::ListServer(Opts().debug));
  return groupServers(std::move(servers));
}

// Relies on printAndExit not returning, as the results are dereferenced right after the checks.
// Surrounding white space is trimmed from both answers, the password included.
std::pair<std::string, std::string> getLogin() {
  print("\nEmail: ");
  auto email = readInputLine();
  if (!email) printAndExit("Error: internal error - " + email.error().message() + "\n");
  auto password = readPassword("Password: ");
  if (!password) printAndExit("Error: internal error - " + password.error().message() + "\n");
  return {std::string(platform::unicode::trimSpace(*email)), std::string(platform::unicode::trimSpace(*password))};
}

void initWithURL(Configuration& config) {
  auto ident = quarrytide::InitClient();
  if (!ident) printAndExit("Error: failure in requesting ident-auth token\n");
  print("\nAuthenticate client by visiting this URL:\n{}\n", ident->URL);
  // The user is at the browser and can interrupt: no limit.
  for (;;) {
    std::this_thread::sleep_for(kIdentPollInterval);
    auto checked = quarrytide::CheckIdentAuth(ident->Value);
    // Despite its name, error is a status that is true on success, and only then is the reply read
    // as a sign-in. Any other outcome, a failed request included, waits and asks again unless the
    // reply reports a used-up quota.
    if (checked.error) {
      storeSignIn(config, *checked.reply);
      break;
    }
    if (checked.reply && checked.reply->MaxBandwidth) {
      printAndExit("Error: max bandwidth quota was reached, cannot create new tunnels\n");
    }
    if (checked.reply && checked.reply->MaxTunnels) {
      printAndExit("Error: max tunnels quota was reached, cannot create new tunnels\n");
    }
  }
  print("\nIdentified and authenticated!\n\n");
}

void initWithLogin(Configuration& config) {
  print("\nAuthenticate client with login credentials. Created account w/Google SSO? Use --url with 'configure'.\n");
  // Each attempt asks for both email and password again. Success returns from inside the loop, so
  // reaching its end means that every attempt failed.
  for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
    auto [email, password] = getLogin();
    auto signedIn = quarrytide::InitWithLogin({.Email = email, .Password = password});
    if (signedIn.error) {
      storeSignIn(config, *signedIn.reply);
      print("\nAuthenticated!\n\n");
      return;
    }
    // The service's own message is preferred; without a reply the error of the call itself is
    // shown.
    print("Login failure: {}\n", signedIn.reply ? signedIn.reply->Message : signedIn.error.error().message());
  }
  printAndExit("Error: max failed attempts to login\n");
}

platform::Status setupNetworkServer() {
  Configuration& config = DefaultConfig();
  // Checks the stored key before anything is asked, so a sign-in must have filled it in first. A
  // failure returns at once.
  QRY_CHECK(statusOf(quarrytide::Auth(config.Key)));
  // A failed listing offers no region, so every answer is refused.
  auto grouped = getServersByRegion();
  ServersByRegion servers = grouped ? std::move(*grouped) : ServersByRegion{};
  print("Choose the region for the edge server to connect to:\n");
  TableRecords table;
  for (const auto& r : servers.regions) table.emplace<regionRecord>(r.Index, r.Region);
  table.Print();
  print("\nInput selection [#]: ");
  auto chosen = readSelection(static_cast<int>(servers.regions.size()), false);
  if (!chosen) return platform::fail("Error: internal error");
  // The table counts from 1 and the vector from 0, so answer 2 reads regions[1]. The reference
  // points into servers, which lives until the join is done.
  const std::string& region = servers.regions[static_cast<std::size_t>(*chosen - 1)].Region;
  return joinRandomServer(config, servers.byRegion[region], region);
}

void printNextSteps(const Configuration& config) {
  // A family without an address is shown as "<nil>"; a failed lookup does not stop the
  // instructions.
  HostAddresses addr = lookupAddresses(config.ServerHost);
  print("\nTunnel configuration:\n  Hostname: {}\n  Server: {}\n  IPv4: {}\n  IPv6: {}\n\n", config.Hostname,
        config.ServerHost, addr.v4, addr.v6);
  print("Start the tunnel and visit URL to check its working:\n  qrytide --config {} start\n  https://{}\n\n",
        Opts().config, config.Hostname);
  print("Detailed help and step-by-step tutorials:\n  {}\n  {}.\n\n", kDocsURL, kTutorialsURL);
  print("Need more support?\n  Email: {}\n  Twitter: {} (please follow us, we like new friends :)\n\n", kSupportEmail,
        kSocialHandle);
}

// The unattended way: sign in, check the key, then join a server in the region the file names,
// with no prompt in between. Each step needs the one before it, and any failure ends the process.
void initWithJSON(Configuration& config) {
  const auto& o = Opts();
  authParams params;
  if (auto st = DecodeFile(o.json, params); !st) {
    printAndExit("Error: invalid auth object - " + st.error().message() + "\n");
  }
  setupLogin(config, params.Email, params.Password, params.Region);
  if (auto st = statusOf(quarrytide::Auth(config.Key)); !st) {
    printAndExit("Error: internal error - " + st.error().message() + "\n");
  }
  if (auto st = setupServerWithRegion(params.Region); !st) printAndExit(st.error().message() + "\n");
  print("\nFinished configuring with '{}'\n", o.json);
}

// The region parameter is unnamed because signing in does not use it; setupServerWithRegion
// receives it separately. A failed save ends the process here.
void setupLogin(Configuration& config, const std::string& email, const std::string& password, const std::string&) {
  auto signedIn = quarrytide::InitWithLogin({.Email = email, .Password = password});
  if (!signedIn.error) printAndExit("Error: login failure, check network, check credentials or account\n");
  config.Key = signedIn.reply->Key;
  config.Hostname = signedIn.reply->Hostname;
  if (auto st = EncodePrettyFile(Opts().config, config); !st) {
    printAndExit("Error: could not update configuration file - " + st.error().message() + "\n");
  }
}

platform::Status setupServerWithRegion(const std::string& region) {
  auto grouped = getServersByRegion();
  ServersByRegion servers = grouped ? std::move(*grouped) : ServersByRegion{};
  // The name must match exactly. find is used so that an unknown region is reported and not added
  // as an empty list; a failed listing and a region without eligible servers end in the same
  // error.
  auto it = servers.byRegion.find(region);
  if (it == servers.byRegion.end()) {
    return platform::fail("Error: internal error, could not match selection to server");
  }
  // The credentials file names the region; the join names only the server.
  return joinRandomServer(DefaultConfig(), it->second, "");
}

// The order matters: the endpoint is set first, then the configuration is loaded, then the service
// client is initialised from both, and only then can a sign-in call the service.
void configureClient(Command&, const Args&) {
  auto& o = Opts();
  auto invalidEndpoint = [](const platform::Error& e) {
    printAndExit("Error: invalid input for host:port - '" + e.message() + "'\n");
  };
  // Run as a command no bootstrap has set the endpoint: the one the user
  // named must be the one signed in to.
  if (auto st = SetServiceEndpoint(o.serviceEndpoint); !st) invalidEndpoint(st.error());

  Configuration& config = setupConfigFile();
  auto hostPort = GetServiceHostPort();
  if (!hostPort) invalidEndpoint(hostPort.error());
  // Only an endpoint other than the default is recorded in the configuration.
  if (o.serviceEndpoint != kDefaultServiceEndpoint) config.ServiceEndpoint = o.serviceEndpoint;
  if (auto st = quarrytide::Init(hostPort->scheme, hostPort->host, hostPort->port, config.UseDOH); !st) {
    printAndExit("Error: could not connect to Quarrytide service\n");
  }

  // --url wins over --json when both are given; with neither, the user is asked for email and
  // password.
  if (o.url) {
    initWithURL(config);
  } else if (!o.json.empty()) {
    initWithJSON(config);
    // The file has already chosen the region and the server is joined, so the reconnect step, the
    // region prompt and the closing instructions are skipped.
    return;
  } else {
    initWithLogin(config);
  }
  setupReconnect(config);
  if (auto st = setupNetworkServer(); !st) printAndExit(st.error().message() + "\n");
  printNextSteps(config);
}

void InitConfigCmds() {
  auto& o = Opts();
  // The variables behind --doh and --reconnect-attempts are shared with other commands, and each
  // definition stores its default again, so the defaults must agree. The empty default of --json
  // is what configureClient takes as "not given".
  MakeTopLevel("configure", "Setup account, tunnel, network, and keys")
      .Run(configureClient)
      .Flag("--login", o.login, true, "email login to authenticate")
      .Flag("--url", o.url, false, "use auth URL to authenticate")
      .Flag("--debug", o.debug, false, "connect to servers running beta releases")
      .Flag("--doh", o.doh, false, "use and set DNS-over-HTTP as default for domain resolution")
      .Flag("--reconnect-attempts", o.reconnectAttempts, kDefaultReconnectAttempts,
            "max attempts to reconnects (<0, e.g. -1, implies attempt forever)")
      .Flag("--json", o.json, "", "path to JSON file with creds and region");
}

}  // namespace qrytide::commands
