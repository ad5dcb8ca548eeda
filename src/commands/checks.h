// The diagnostics command `check`: a fixed series of probes, each run once
// resolving names through DNS-over-HTTPS and once through the system's
// resolver (name lookups, TCP connections to port 443, authentication with
// the service and with the edge server), shown as one table with a row per
// probe, its duration and its result.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/table.h"
#include "platform/error.h"
#include "qrytide/config.h"

namespace qrytide::commands {

// The port the connection probes dial when the host names none.
inline constexpr const char* kCheckPort = "443";
// The limit of a connection probe through the system's resolver.
inline constexpr std::chrono::seconds kLocalConnectTimeout{10};

// The service's web domain that the service probes look up and connect to:
// the host of the default service endpoint unless the deployment (or a test)
// sets another; "host:port" makes the connection probes dial that port.
std::string& ServiceWebDomain();

// One row of the result table.
struct checkRecord : Record {
  checkRecord(std::chrono::nanoseconds d, std::string name, std::string result, std::string value = {})
      : Duration(d), TestName(std::move(name)), Result(std::move(result)), Value(std::move(value)) {}
  std::chrono::nanoseconds Duration;
  std::string TestName;
  std::string Result;  // "Passed", "No Results" or the probe's error text
  std::string Value;
  std::vector<std::string> Headers() const override;
  // The duration in whole milliseconds, the fraction dropped.
  std::vector<std::string> RowData() const override;
};

// The handler: an incomplete configuration ends the process with status 1;
// otherwise the log files are opened and the notes and the table printed.
void check(Command& cmd, const Args& args);

// Every probe, one after the other, on the configuration (the process's one:
// the edge-server probes log in with it and set its "doh" in memory). The
// service probes run only when it has an account key: 12 rows with one, 6
// without.
std::vector<checkRecord> executeChecks(Configuration& config);

// The probes, each giving its rows.
std::vector<checkRecord> checkQryTideLookupDOH();
std::vector<checkRecord> checkQryTideLookupLocal();
std::vector<checkRecord> checkServerLookupDOH(const Configuration& config);
std::vector<checkRecord> checkServerLookupLocal(const Configuration& config);
std::vector<checkRecord> checkQryTideConnDOH();
std::vector<checkRecord> checkQryTideConnLocal();
std::vector<checkRecord> checkServerConnDOH(const Configuration& config);
std::vector<checkRecord> checkServerConnLocal(const Configuration& config);
std::vector<checkRecord> checkQuarrytideAuth(const Configuration& config);
std::vector<checkRecord> checkAuth(Configuration& config);

// The probe primitives. A DNS-over-HTTPS lookup gives the "Data" of every
// answer, whatever its type, in the reply's order; the system's lookup gives
// IPv4 and IPv6 addresses. The connections are closed at once.
platform::Result<std::vector<std::string>> lookupHostDOH(const std::string& name);
platform::Result<std::vector<std::string>> lookupHostLocal(const std::string& name);
platform::Status connectToHostDOH(const std::string& network, const std::string& address);
platform::Status connectToHostLocal(const std::string& network, const std::string& address);
// Initialises the service API client again with the DNS-over-HTTPS switch
// and authenticates with the account key.
platform::Status checkQryTideAuth(const Configuration& config, bool useDOH);
// Logs in to the edge server with "doh" set to the switch, warns when that
// ends a running session of the tunnel, and logs out again.
platform::Status checkServerAuth(Configuration& config, bool useDOH);

// The host a lookup probe asks for ("edge.example" of "edge.example:8443"),
// and the address a connection probe dials (the host's own port, else 443).
std::string probeHost(const std::string& host);
std::string probeAddress(const std::string& host);

}  // namespace qrytide::commands
