// The service's own objects as its web API sends them: tunnels and the
// services behind them, edge servers, reserved subdomains with their parent
// domains, custom domains and API keys, with their state tests and texts.
//
// Records with lower-camel-case keys are written with exactly those keys;
// the others (Server, ServerState, HttpService, PortService, APIKey, Domain)
// use their field names. Reading matches a key exactly, else ignoring case.
// Fields marked "not in JSON" are never read or written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "quarrytide/uid.h"
#include "tunnel/metric.h"

namespace qrytide::quarrytide {

namespace json = platform::json;
using platform::Time;

// A signed count of bytes, a JSON integer, shown at powers of 1000.
struct ByteSize : tunnel::ByteSize {
  constexpr ByteSize(std::int64_t v = 0) : tunnel::ByteSize{v} {}  // NOLINT: a count
};
void jsonEncode(json::Writer& w, const ByteSize& v);
platform::Status jsonDecode(const json::Node& n, ByteSize& v);

struct DataUsage {
  ByteSize Daily;
  ByteSize Monthly;
  friend constexpr auto jsonFields(json::Tag<DataUsage>) {
    return json::fields(json::field("daily", &DataUsage::Daily), json::field("monthly", &DataUsage::Monthly));
  }
};

// The client software seen on a tunnel.
struct TunClient {
  std::string Version;
  std::string OS;
  std::string Arch;
  friend constexpr auto jsonFields(json::Tag<TunClient>) {
    return json::fields(json::field("version", &TunClient::Version), json::field("os", &TunClient::OS),
                        json::field("arch", &TunClient::Arch));
  }
};

struct HttpService {
  UID ID;
  UID UserID;
  UID TunnelID;
  bool Active = false;
  bool Available = false;
  bool Secure = false;
  std::string DomainName;
  DataUsage Bandwidth;
  friend constexpr auto jsonFields(json::Tag<HttpService>) {
    using S = HttpService;
    return json::fields(json::field("ID", &S::ID), json::field("UserID", &S::UserID),
                        json::field("TunnelID", &S::TunnelID), json::field("Active", &S::Active),
                        json::field("Available", &S::Available), json::field("Secure", &S::Secure),
                        json::field("DomainName", &S::DomainName), json::field("Bandwidth", &S::Bandwidth));
  }
};

struct PortService {
  UID ID;
  UID UserID;
  UID TunnelID;
  bool Active = false;
  bool Available = false;
  std::uint16_t Protocol = 0;
  std::int32_t Port = 0;
  DataUsage Bandwidth;
  std::string Label;
  std::int32_t DestPort = 0;
  friend constexpr auto jsonFields(json::Tag<PortService>) {
    using S = PortService;
    return json::fields(json::field("ID", &S::ID), json::field("UserID", &S::UserID),
                        json::field("TunnelID", &S::TunnelID), json::field("Active", &S::Active),
                        json::field("Available", &S::Available), json::field("Protocol", &S::Protocol),
                        json::field("Port", &S::Port), json::field("Bandwidth", &S::Bandwidth),
                        json::field("Label", &S::Label), json::field("DestPort", &S::DestPort));
  }
};

struct Server;

// The hosted service's record of a tunnel.
struct Tunnel {
  UID ID;
  UID UserID;
  UID ServerID;  // not in JSON
  Time Created;
  Time LastActive;
  std::uint16_t State = 0;        // 1-4 visible, 1-3 active, 2 online
  std::uint16_t VantleState = 0;  // not in JSON: kept for the edge server
  std::int64_t Uptime = 0;        // whole seconds
  std::int32_t NumHttps = 0;
  std::int32_t NumPorts = 0;
  quarrytide::DataUsage Bandwidth;
  std::string Name;
  std::string Hostname;
  std::string Address;
  TunClient Client;
  std::vector<HttpService> Https;              // not in JSON
  std::vector<PortService> Ports;              // not in JSON
  std::shared_ptr<quarrytide::Server> Server;  // not in JSON

  bool IsVisible() const { return State >= 1 && State <= 4; }
  bool IsActive() const { return State >= 1 && State <= 3; }
  bool IsOnline() const { return State == 2; }
  // Active HTTP services plus active port services.
  int NumServices() const;
  // The distinct domain names of all HTTP services, in no particular order.
  std::vector<std::string> DomainNames() const;
  // Monthly bytes summed over all HTTP and port services.
  std::int64_t DataUsage() const;
  std::string UptimeString() const;

  friend constexpr auto jsonFields(json::Tag<Tunnel>) {
    using T = Tunnel;
    return json::fields(json::field("id", &T::ID), json::field("userID", &T::UserID),
                        json::field("created", &T::Created), json::field("lastActive", &T::LastActive),
                        json::field("state", &T::State), json::field("uptime", &T::Uptime),
                        json::field("numHttps", &T::NumHttps), json::field("numPorts", &T::NumPorts),
                        json::field("bandwidth", &T::Bandwidth), json::field("name", &T::Name),
                        json::field("hostname", &T::Hostname), json::field("address", &T::Address),
                        json::field("client", &T::Client));
  }
};

// An edge server's status snapshot.
struct ServerState {
  UID ServerID;
  std::vector<std::string> Errors;
  Time Timestamp;
  std::int64_t Uptime = 0;  // nanoseconds
  std::int32_t NumTunnels = 0;
  std::int32_t NumConnections = 0;
  std::vector<UID> OnlineTunnels;
  std::vector<HttpService> Http;
  std::vector<PortService> Tcp;

  // "%d hours", whole hours of Uptime.
  std::string UptimeHours() const;

  friend constexpr auto jsonFields(json::Tag<ServerState>) {
    using S = ServerState;
    return json::fields(json::field("ServerID", &S::ServerID), json::field("Errors", &S::Errors),
                        json::field("Timestamp", &S::Timestamp), json::field("Uptime", &S::Uptime),
                        json::field("NumTunnels", &S::NumTunnels),
                        json::field("NumConnections", &S::NumConnections),
                        json::field("OnlineTunnels", &S::OnlineTunnels), json::field("Http", &S::Http),
                        json::field("Tcp", &S::Tcp));
  }
};

struct APIKey {
  UID ID;
  UID Owner;
  UID System;
  Time Created;
  Time Modified;
  bool Active = false;
  std::string Name;
  std::string Value;
  std::uint16_t Scope = 0;

  // Value becomes 64 (or count) random hexadecimal characters.
  void Generate();
  void GenerateEx(std::int64_t count);

  friend constexpr auto jsonFields(json::Tag<APIKey>) {
    using K = APIKey;
    return json::fields(json::field("ID", &K::ID), json::field("Owner", &K::Owner),
                        json::field("System", &K::System), json::field("Created", &K::Created),
                        json::field("Modified", &K::Modified), json::field("Active", &K::Active),
                        json::field("Name", &K::Name), json::field("Value", &K::Value),
                        json::field("Scope", &K::Scope));
  }
};

// An edge server.
struct Server {
  UID ID;
  Time Created;
  Time LastUpdate;
  std::uint16_t Type = 0;
  std::uint16_t State = 0;
  DataUsage Bandwidth;
  std::int64_t Uptime = 0;  // whole seconds
  std::string Hostname;
  std::string Address;
  std::string AddressV6;
  std::string Provider;
  std::string Region;
  std::string DataCenter;
  std::string Version;
  std::int32_t NumTunnels = 0;
  std::int32_t MaxTunnels = 0;  // below 1: no limit
  std::uint8_t Usage = 0;       // 1 free, 2 paid, 3 mixed, 4 debug
  std::int32_t NumTokens = 0;
  ServerState CurrentState;
  std::shared_ptr<APIKey> AdminKey;
  std::vector<Tunnel> Tunnels;

  bool IsActive() const { return State < 7; }
  std::string UptimeString() const;
  // "Free", "Paid", "Mixed", "Debug" or "Unknown".
  std::string UsageString() const;
  // The block the command line prints for a server.
  std::string String() const;

  friend constexpr auto jsonFields(json::Tag<Server>) {
    using S = Server;
    return json::fields(
        json::field("ID", &S::ID), json::field("Created", &S::Created),
        json::field("LastUpdate", &S::LastUpdate), json::field("Type", &S::Type),
        json::field("State", &S::State), json::field("Bandwidth", &S::Bandwidth),
        json::field("Uptime", &S::Uptime), json::field("Hostname", &S::Hostname),
        json::field("Address", &S::Address), json::field("AddressV6", &S::AddressV6),
        json::field("Provider", &S::Provider), json::field("Region", &S::Region),
        json::field("DataCenter", &S::DataCenter), json::field("Version", &S::Version),
        json::field("NumTunnels", &S::NumTunnels), json::field("MaxTunnels", &S::MaxTunnels),
        json::field("Usage", &S::Usage), json::field("NumTokens", &S::NumTokens),
        json::field("CurrentState", &S::CurrentState), json::field("AdminKey", &S::AdminKey),
        json::field("Tunnels", &S::Tunnels));
  }
};

// A parent domain the service offers for subdomains.
struct TenantDomain {
  UID ID;
  Time Created;
  Time Modified;
  bool Active = false;
  bool Available = false;
  std::string Domain;
  std::string Description;

  bool IsValid() const { return Domain.size() < 256; }

  friend constexpr auto jsonFields(json::Tag<TenantDomain>) {
    using D = TenantDomain;
    return json::fields(json::field("id", &D::ID), json::field("created", &D::Created),
                        json::field("modified", &D::Modified), json::field("active", &D::Active),
                        json::field("available", &D::Available), json::field("domain", &D::Domain),
                        json::field("description", &D::Description));
  }
};

// A subdomain the account reserved under a parent domain.
struct Subdomain {
  UID ID;
  UID TenantDomainID;
  UID UserID;
  UID DomainRecID;
  UID TunID;  // the tunnel it is assigned to
  Time Reserved;
  Time Modified;
  bool Active = false;
  std::string Value;  // the label
  std::shared_ptr<TenantDomain> Tenant;
  std::shared_ptr<quarrytide::Tunnel> Tunnel;

  // Value "." the tenant's domain; "" without a tenant.
  std::string FQDN() const;
  bool IsValid() const { return Value.size() < 256; }

  friend constexpr auto jsonFields(json::Tag<Subdomain>) {
    using S = Subdomain;
    return json::fields(json::field("id", &S::ID), json::field("tenantDomainID", &S::TenantDomainID),
                        json::field("userID", &S::UserID), json::field("domainRecID", &S::DomainRecID),
                        json::field("tunID", &S::TunID), json::field("reserved", &S::Reserved),
                        json::field("modified", &S::Modified), json::field("active", &S::Active),
                        json::field("value", &S::Value), json::field("tenant", &S::Tenant),
                        json::field("tunnel", &S::Tunnel));
  }
};

// A custom domain of the account; Value is the token its TXT record must hold.
struct Domain {
  UID ID;
  UID UserID;
  Time Created;
  Time LastUpdate;
  bool Verified = false;
  std::string Name;
  std::string Value;

  // Value becomes 224 random hexadecimal characters.
  void GenerateToken();

  friend constexpr auto jsonFields(json::Tag<Domain>) {
    using D = Domain;
    return json::fields(json::field("ID", &D::ID), json::field("UserID", &D::UserID),
                        json::field("Created", &D::Created), json::field("LastUpdate", &D::LastUpdate),
                        json::field("Verified", &D::Verified), json::field("Name", &D::Name),
                        json::field("Value", &D::Value));
  }
};

// The uptime text of tunnels and servers for a count of whole seconds:
// "59 secs", "1.0 min", "1.0 hrs", "1.0 days".
std::string uptimeText(std::int64_t seconds);

}  // namespace qrytide::quarrytide
