// The client of the service's web API: JSON over HTTP(S) under "/api/v1.0/"
// of the service endpoint. The process keeps one session, a base URL and one
// HTTP client with a cookie jar, set by Init; Auth puts the service's session
// cookie in the jar and every later call sends it.
//
// Every call is blocking (the command line calls them directly, code on the
// loop through offload) and may run on several threads at once, also while
// Init replaces the session: a call keeps the session it started with.
//
//   QRY_CHECK(quarrytide::Init("", "api.example", 443, false));
//   QRY_TRY(auto servers, quarrytide::ListServer(false));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "quarrytide/api.h"
#include "quarrytide/records.h"
#include "quarrytide/software.h"

namespace qrytide::quarrytide {

// A service that accepts the connection and then goes silent fails the call
// instead of holding the command for ever.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{60};
// The largest reply body read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
// The most a reply may build when decoded (its parsed form and records): a
// reply of many tiny items would otherwise outgrow the reply many times over.
inline constexpr std::size_t kMaxDecodeBytes = std::size_t{32} << 20;

// Sets the base URL (see baseURL) and a new HTTP client with an empty cookie
// jar; with useDOH host names are resolved through DNS-over-HTTPS. A failure
// leaves the previous session in force. Sends nothing.
platform::Status Init(const std::string& scheme, const std::string& host, int port, bool useDOH);

// The base URL of the session in force ("" before the first Init).
std::string BaseURL();

// The sign-in calls give the decoded reply together with the error when the
// reply's status is false (a pending browser sign-in, wrong credentials).
struct IdentAuthResult {
  std::optional<IdentAuthResponse> reply;
  platform::Status error;  // ok, or why the call failed
};

platform::Result<BasicResponse> Auth(const std::string& key);
platform::Result<bool> AuthCheck();
platform::Result<bool> Ping();
platform::Result<IdentResponse> InitClient();
IdentAuthResult InitWithLogin(const LoginRequest& request);
IdentAuthResult InitWithToken(const ClientInitTokenRequest& request);
IdentAuthResult CheckIdentAuth(const std::string& value);
platform::Result<BasicResponse> ShutdownTunnel(const ShutdownTunRequest& request);
platform::Result<std::vector<Server>> ListServer(bool debug);
platform::Result<ServerJoinResponse> JoinServer(const ServerJoinRequest& request);
platform::Result<std::vector<Software>> ClientReleases();
platform::Result<std::vector<Subdomain>> ListSubdomains();
platform::Result<BasicResponse> ReserveSubdomain(const DomainRequest& request);
platform::Result<BasicResponse> EditSubdomain(const SubdomainEditRequest& request);
platform::Result<DomainListResponse> VerifyCustomDomain(const DomainRequest& request);
platform::Result<BasicResponse> DeleteCustomDomain(const DomainRequest& request);
platform::Result<std::vector<Domain>> ListCustomDomains();
platform::Result<std::vector<Tunnel>> ListTunnels();

// Trust for the service's certificate: a PEM file of authorities used by the
// clients made by later Inits in place of the system's ("" restores them).
// For tests and private deployments.
void SetServiceCAFile(std::string caFile);

}  // namespace qrytide::quarrytide
