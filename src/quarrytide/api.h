// The bodies of the service web API's calls: what the client sends and the
// replies it reads. Every reply starts with "status"; a false status is an
// error carrying the reply's "error" text.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "quarrytide/records.h"
#include "quarrytide/software.h"

namespace qrytide::quarrytide {

// Auth fills this from its key argument, so unlike the other request bodies it does not appear in
// the call's signature.
struct AuthRequest {
  std::string Key;
  friend constexpr auto jsonFields(json::Tag<AuthRequest>) {
    return json::fields(json::field("key", &AuthRequest::Key));
  }
};

// Body of InitWithLogin. Neither field is marked omitEmpty, so an empty email or password still
// goes out as "" and is left for the service to judge.
struct LoginRequest {
  std::string Email;
  std::string Password;
  friend constexpr auto jsonFields(json::Tag<LoginRequest>) {
    return json::fields(json::field("email", &LoginRequest::Email),
                        json::field("password", &LoginRequest::Password));
  }
};

// Body of InitWithToken. The token is written even when empty, while an empty Hostname or Name
// drops its key, so the service sees an absent value and not an empty one.
struct ClientInitTokenRequest {
  std::string Token;
  std::string Hostname;
  std::string Name;
  friend constexpr auto jsonFields(json::Tag<ClientInitTokenRequest>) {
    using R = ClientInitTokenRequest;
    return json::fields(json::field("token", &R::Token), json::field("hostname", &R::Hostname, json::omitEmpty),
                        json::field("name", &R::Name, json::omitEmpty));
  }
};

// Body of ShutdownTunnel. "remove" is written when false too, so the service is told the choice
// outright. Neither this body nor the call's path names a tunnel.
struct ShutdownTunRequest {
  bool Remove = false;
  friend constexpr auto jsonFields(json::Tag<ShutdownTunRequest>) {
    return json::fields(json::field("remove", &ShutdownTunRequest::Remove));
  }
};

// Body of JoinServer, answered by ServerJoinResponse. Both keys are written even if the caller
// left them at their defaults.
struct ServerJoinRequest {
  UID ServerID;
  std::string Region;
  friend constexpr auto jsonFields(json::Tag<ServerJoinRequest>) {
    return json::fields(json::field("serverID", &ServerJoinRequest::ServerID),
                        json::field("region", &ServerJoinRequest::Region));
  }
};

// One body shared by ReserveSubdomain, VerifyCustomDomain and DeleteCustomDomain. A field that the
// caller leaves unset is still sent, and a key changed here changes all three requests.
struct DomainRequest {
  std::string Subdomain;
  std::string Domain;
  UID UserID;
  friend constexpr auto jsonFields(json::Tag<DomainRequest>) {
    return json::fields(json::field("subdomain", &DomainRequest::Subdomain),
                        json::field("domain", &DomainRequest::Domain),
                        json::field("userID", &DomainRequest::UserID));
  }
};

// Body of EditSubdomain, whose single route does what Action says. The two IDs are plain strings,
// not UIDs as in the other requests, and go out exactly as the caller wrote them.
struct SubdomainEditRequest {
  std::string SubdomainID;  // 32 hexadecimal digits
  std::string TunID;
  std::string Action;  // "save", "reset" or "release"
  friend constexpr auto jsonFields(json::Tag<SubdomainEditRequest>) {
    using R = SubdomainEditRequest;
    return json::fields(json::field("subdomainID", &R::SubdomainID), json::field("tunID", &R::TunID),
                        json::field("action", &R::Action));
  }
};

// Reply of the calls that return no data beyond a message. AuthCheck and Ping reduce it to Status.
struct BasicResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  friend constexpr auto jsonFields(json::Tag<BasicResponse>) {
    using R = BasicResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error));
  }
};

// Reply of InitClient. URL is read from the key "identUrl", so the member's name and the key must
// be changed independently.
struct IdentResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::string Value;
  std::string URL;
  friend constexpr auto jsonFields(json::Tag<IdentResponse>) {
    using R = IdentResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error), json::field("value", &R::Value),
                        json::field("identUrl", &R::URL));
  }
};

// Shared reply of InitWithLogin, InitWithToken and CheckIdentAuth. These hand it out even when
// Status is false, so a caller can still read Message and the two flags beside the error. Key is
// read from "apiKey".
struct IdentAuthResponse {
  bool Status = false;
  std::string Message;
  // This and MaxTunnels are yes-or-no flags in the reply and carry no amount.
  bool MaxBandwidth = false;
  bool MaxTunnels = false;
  std::string Error;
  std::string Key;
  std::string Hostname;
  UID TunnelID;
  std::string Region;
  friend constexpr auto jsonFields(json::Tag<IdentAuthResponse>) {
    using R = IdentAuthResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("maxBandwidth", &R::MaxBandwidth), json::field("maxTunnels", &R::MaxTunnels),
                        json::field("error", &R::Error), json::field("apiKey", &R::Key),
                        json::field("hostname", &R::Hostname), json::field("tunnelID", &R::TunnelID),
                        json::field("region", &R::Region));
  }
};

// Reply of JoinServer, given to the caller whole on success. With a false status the caller gets
// just the Error text, and ServerHost and ServerKey are dropped.
struct ServerJoinResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::string ServerHost;
  std::string ServerKey;
  friend constexpr auto jsonFields(json::Tag<ServerJoinResponse>) {
    using R = ServerJoinResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error), json::field("serverHost", &R::ServerHost),
                        json::field("serverKey", &R::ServerKey));
  }
};

// ListServer moves Servers out and discards the rest, so Message does not reach its callers.
struct ServerListResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<Server> Servers;
  friend constexpr auto jsonFields(json::Tag<ServerListResponse>) {
    using R = ServerListResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error), json::field("servers", &R::Servers));
  }
};

// ClientReleases hands out just the Releases list. Its entries are the Software records on which
// Fetch and UnpackBinary can then be run.
struct ReleaseResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<Software> Releases;
  friend constexpr auto jsonFields(json::Tag<ReleaseResponse>) {
    using R = ReleaseResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error), json::field("releases", &R::Releases));
  }
};

// This reply has no "message".
struct SubdomainListResponse {
  // Starts false, so only a reply that says true counts as success. The enclosing type shares its
  // name with the dashboard's record in the outer namespace; inside quarrytide the unqualified
  // name means this one.
  bool Status = false;
  std::string Error;
  std::vector<Subdomain> Subdomains;
  friend constexpr auto jsonFields(json::Tag<SubdomainListResponse>) {
    using R = SubdomainListResponse;
    return json::fields(json::field("status", &R::Status), json::field("error", &R::Error),
                        json::field("subdomains", &R::Subdomains));
  }
};

// Serves two calls: VerifyCustomDomain returns the whole record, Message included, while
// ListCustomDomains passes on the Domains alone.
struct DomainListResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<Domain> Domains;
  friend constexpr auto jsonFields(json::Tag<DomainListResponse>) {
    using R = DomainListResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error), json::field("domains", &R::Domains));
  }
};

// The tunnels come under the singular key "tunnel".
struct TunListResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  // Entries hold only the keys named in Tunnel's jsonFields, so their Https, Ports and Server
  // members stay empty after decoding.
  std::vector<Tunnel> Tunnels;
  friend constexpr auto jsonFields(json::Tag<TunListResponse>) {
    using R = TunListResponse;
    return json::fields(json::field("status", &R::Status), json::field("message", &R::Message),
                        json::field("error", &R::Error), json::field("tunnel", &R::Tunnels));
  }
};

// The base URL every call is sent under: "scheme://host:port", the port left
// out when it is the scheme's default. An empty scheme is taken from the
// port (80 and 8080 "http", 443 "https"). Errors: "host is not set", "port is
// not set", "cannot subsitute scheme with non-standard port".
platform::Result<std::string> baseURL(std::string scheme, const std::string& host, int port);

}  // namespace qrytide::quarrytide
