// The hosted service's web API endpoint (scheme://host:port) and the 16-byte
// identifiers of the client's own records.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "wirlet/uid.h"

namespace qrytide {

// The endpoint in use until SetServiceEndpoint changes it; the service host
// is a setting of the deployment.
inline constexpr std::string_view kDefaultServiceEndpoint = "https://api.quarrytide.com:443";
// The service's tunnel domains (a tunnel's host name is a label under one of
// them), also a setting of the deployment.
inline constexpr std::string_view kTunnelDomains[] = {"quarrytide.net", "quarrytide.app", "qrytide.link",
                                                      "qrytide.site"};
// Overrides the command-line endpoint when set (after trimming white space),
// unless the configuration names one.
inline constexpr const char* kServiceEndpointEnv = "QRYTIDE_SERVICE_ENDPOINT";

// Normalises and stores the command-line endpoint: scheme https (port 443 when
// none is written) or http (port 80). A failure is also announced on standard
// output ("url parse error", "split host port error: <host part>").
platform::Status SetServiceEndpoint(std::string_view url);
// The stored endpoint as SetServiceEndpoint left it.
std::string ServiceEndpoint();

struct ServiceHostPort {
  std::string scheme;
  std::string host;
  int port = 0;
};
// The endpoint to use: the configuration's "serviceEndpoint", else the
// environment variable, else the stored endpoint. The first two are taken as
// written and need an explicit port.
platform::Result<ServiceHostPort> GetServiceHostPort();
// The same choice with the configured value given.
platform::Result<ServiceHostPort> GetServiceHostPort(std::string_view configured);

// The identifier of the client's own records (inspector captures).
using UID = wirlet::UID;
using wirlet::UIDFromString;
// A random version-4 UUID's bytes.
UID NewUID();

namespace detail {
// The URL parts the endpoint needs, with the errors of the peers' URL parser
// ("parse \"x\": invalid port \":abc\" after host").
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // host[:port], brackets of an IPv6 literal kept
};
platform::Result<ParsedURL> parseURL(std::string_view raw);

struct HostPort {
  std::string host;  // brackets removed
  std::string port;
};
// The standard host:port split ("address x: missing port in address").
platform::Result<HostPort> splitHostPort(std::string_view hostport);

// The leading decimal number of the text (optional sign, then digits, the
// rest ignored); 0 when there is none or it does not fit an int32.
int leadingNumber(std::string_view text);
}  // namespace detail

}  // namespace qrytide
