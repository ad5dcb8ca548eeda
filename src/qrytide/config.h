// The client's persisted state, "config.json": credentials, the edge server,
// the traffic rules and the settings of the optional features.
//
// There is one Configuration in the process (DefaultConfig). The command line
// owns it on the main thread until a runner starts the loop; from then on it is
// read and changed on the loop thread only. Work on other threads gets a copy
// (copies are cheap: the rules are shared, immutable records) or a Snapshot,
// and a rule edit replaces a rule's pointer, so an earlier holder keeps a
// valid, unchanged rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "wirlet/rules.h"
#include "wirlet/rules_json.h"

namespace qrytide {

namespace json = platform::json;

using HttpRule = std::shared_ptr<const wirlet::HttpServiceRule>;
using PortRule = std::shared_ptr<const wirlet::PortServiceRule>;
using PortMapping = std::shared_ptr<const wirlet::PortMapRule>;

// A downloaded newer release to run instead of this executable.
struct ClientUpdate {
  bool Enable = false;
  std::string Version;
  std::string Path;
  platform::Time LastUpdate;

  friend constexpr auto jsonFields(json::Tag<ClientUpdate>) {
    return json::fields(json::field("enable", &ClientUpdate::Enable),
                        json::field("version", &ClientUpdate::Version),
                        json::field("path", &ClientUpdate::Path),
                        json::field("lastUpdate", &ClientUpdate::LastUpdate));
  }
};

struct MonitorConfig {
  int Port = 0;  // loopback port held by the running instance
  friend constexpr auto jsonFields(json::Tag<MonitorConfig>) {
    return json::fields(json::field("port", &MonitorConfig::Port, json::omitEmpty, json::goInt));
  }
};

struct ProxiesConfig {
  int SOCKS = 0;
  friend constexpr auto jsonFields(json::Tag<ProxiesConfig>) {
    return json::fields(json::field("socks", &ProxiesConfig::SOCKS, json::omitEmpty, json::goInt));
  }
};

struct GatewayConfig {
  int HTTP = 0;
  int TLS = 0;
  friend constexpr auto jsonFields(json::Tag<GatewayConfig>) {
    return json::fields(json::field("http", &GatewayConfig::HTTP, json::omitEmpty, json::goInt),
                        json::field("tls", &GatewayConfig::TLS, json::omitEmpty, json::goInt));
  }
};

// Password-hash texts guarding the dashboard and the management API.
struct AuthConfig {
  std::string Dashboard;
  std::string API;

  bool RequiresAuth() const { return !Dashboard.empty(); }
  bool APIRequiresAuth() const { return !API.empty(); }

  friend constexpr auto jsonFields(json::Tag<AuthConfig>) {
    return json::fields(json::field("dashboard", &AuthConfig::Dashboard, json::omitEmpty),
                        json::field("api", &AuthConfig::API, json::omitEmpty));
  }
};
// Also on an absent record, which asks for nothing.
inline bool RequiresAuth(const std::optional<AuthConfig>& a) { return a && a->RequiresAuth(); }
inline bool APIRequiresAuth(const std::optional<AuthConfig>& a) { return a && a->APIRequiresAuth(); }

struct ReconnectionOpts {
  int Interval = 0;  // seconds; below 1 means 30
  int Attempts = 0;  // 0 means no limit
  friend constexpr auto jsonFields(json::Tag<ReconnectionOpts>) {
    return json::fields(json::field("interval", &ReconnectionOpts::Interval, json::omitEmpty, json::goInt),
                        json::field("attempts", &ReconnectionOpts::Attempts, json::omitEmpty, json::goInt));
  }
};

class ConfigSnapshot;

class Configuration {
 public:
  std::string Version;
  bool Debug = false;
  bool Unmanaged = false;
  bool Testing = false;
  std::string Key;
  std::string Hostname;
  std::string Name;
  std::string ServiceEndpoint;
  std::string ServerKey;
  std::string ServerHost;
  bool UseDOH = false;
  bool Roaming = false;
  std::optional<ClientUpdate> Update;
  std::optional<MonitorConfig> Monitor;
  std::optional<ProxiesConfig> Proxies;
  std::optional<GatewayConfig> Gateway;
  std::optional<AuthConfig> Auth;
  std::optional<ReconnectionOpts> Reconnection;
  int NetMonInterval = 0;
  int UptimeInterval = 0;
  int MaxUptimeFailure = 0;
  // Not stored in the file.
  std::string ConfigPath;
  std::string DirPath;
  bool IsUpdated = false;
  bool Dashboard = false;
  std::vector<HttpRule> Https;
  std::vector<PortRule> Ports;
  std::vector<PortMapping> PortMappings;
  // The HTTP and port rules the file holds while a quick run serves rules of
  // its own in their place: every save then writes these two lists, and the
  // rest as it is now.
  struct RuleLists {
    std::vector<HttpRule> Https;
    std::vector<PortRule> Ports;
  };
  std::optional<RuleLists> StoredRules;

  // Complete enough to run: (Unmanaged, or Key and Hostname) and ServerKey
  // and ServerHost.
  bool IsValid() const;
  // The update's version in a run started as the update, else Version.
  std::string RuntimeVersion() const;

  // Rule edits. A null rule changes nothing. The lists hold the caller's
  // records; an edit never changes a record another holder may be reading.
  HttpRule GetHttpRule(std::string_view name) const;  // domain lower-cased == name
  void SetHttpRule(HttpRule rule);                     // same domain exactly: replace, else append
  bool UpdateHttpRule(HttpRule rule);
  bool RemoveHttpRule(const HttpRule& rule);           // every domain equal ignoring case
  bool ResetPortRule(const PortRule& rule);            // empties destination, port, firewall
  void SetPort(PortRule rule);                         // same port: replace, else append
  bool UpdatePortRule(PortRule rule);
  bool RemovePort(const PortRule& rule);
  void SetPortMapping(PortMapping rule);               // always appends
  bool UpdatePortMapping(PortMapping rule);            // same listen port: replace, else append
  bool RemovePortMapping(const PortMapping& rule);

  // The file's bytes now (tab-indented JSON and a newline) and its path; the
  // blocking write is then done by ConfigSnapshot::Write, on a worker when
  // the caller is the loop.
  ConfigSnapshot Snapshot() const;
  // Snapshot().Write(): blocking, for the command line and workers.
  platform::Status Save() const;

  friend constexpr auto jsonFields(json::Tag<Configuration>) {
    using C = Configuration;
    return json::fields(json::field("version", &C::Version, json::omitEmpty),
                        json::field("debug", &C::Debug, json::omitEmpty),
                        json::field("unmanaged", &C::Unmanaged, json::omitEmpty),
                        json::field("testing", &C::Testing, json::omitEmpty),
                        json::field("key", &C::Key, json::omitEmpty),
                        json::field("hostname", &C::Hostname, json::omitEmpty),
                        json::field("name", &C::Name, json::omitEmpty),
                        json::field("serviceEndpoint", &C::ServiceEndpoint, json::omitEmpty),
                        json::field("serverKey", &C::ServerKey, json::omitEmpty),
                        json::field("serverHost", &C::ServerHost, json::omitEmpty),
                        json::field("doh", &C::UseDOH, json::omitEmpty),
                        json::field("roaming", &C::Roaming, json::omitEmpty),
                        json::field("update", &C::Update, json::omitEmpty),
                        json::field("monitor", &C::Monitor, json::omitEmpty),
                        json::field("proxies", &C::Proxies, json::omitEmpty),
                        json::field("gateway", &C::Gateway, json::omitEmpty),
                        json::field("auth", &C::Auth, json::omitEmpty),
                        json::field("reconnection", &C::Reconnection, json::omitEmpty),
                        json::field("netMonInterval", &C::NetMonInterval, json::omitEmpty, json::goInt),
                        json::field("uptimeInterval", &C::UptimeInterval, json::omitEmpty, json::goInt),
                        json::field("maxUptimeFailure", &C::MaxUptimeFailure, json::omitEmpty, json::goInt),
                        json::field("https", &C::Https, json::omitEmpty),
                        json::field("ports", &C::Ports, json::omitEmpty),
                        json::field("portmaps", &C::PortMappings, json::omitEmpty));
  }
};

// The configuration as it was when the snapshot was taken, ready to be
// written. Writes of snapshots are serialised, and a snapshot older than one
// already written to the same path is not written over it.
class ConfigSnapshot {
 public:
  ConfigSnapshot(std::string path, platform::Result<std::string> bytes, std::uint64_t generation)
      : path_(std::move(path)), bytes_(std::move(bytes)), generation_(generation) {}

  const std::string& path() const { return path_; }
  // The file's bytes; empty when the configuration could not be encoded.
  const std::string& bytes() const {
    static const std::string none;
    return bytes_ ? *bytes_ : none;
  }

  // Writes a new temporary file beside the path (mode 0600), flushes it to
  // storage and renames it over the path. Blocking. A configuration that
  // could not be encoded fails with the encoder's error and writes nothing.
  platform::Status Write() const;

 private:
  std::string path_;
  platform::Result<std::string> bytes_;
  std::uint64_t generation_;
};

// Writes the bytes to a new temporary file beside the path (created 0600),
// flushes it and renames it over the path: it holds the old or new bytes.
// A failure to create or write the temporary file is reported in the
// configuration's words ("failed to create temp configuration file: ...")
// unless wrapTempErrors is off; sync and rename failures always are. Blocking.
platform::Status WriteFileReplacing(const std::string& path, std::string_view bytes, bool wrapTempErrors = true);

// The one configuration of the process, zero until the command line loads it.
Configuration& DefaultConfig();

// Bodies of the dashboard's set-up and domain calls.
struct ConfigWithServerRequest {
  std::string Hostname;
  std::string Token;
  std::string ServiceEndpoint;
  std::string TunName;
  std::string TunHostname;
  std::string UserID;
  friend constexpr auto jsonFields(json::Tag<ConfigWithServerRequest>) {
    using R = ConfigWithServerRequest;
    return json::fields(json::field("hostname", &R::Hostname), json::field("token", &R::Token),
                        json::field("serviceEndpoint", &R::ServiceEndpoint, json::omitEmpty),
                        json::field("tunName", &R::TunName, json::omitEmpty),
                        json::field("tunHostname", &R::TunHostname, json::omitEmpty),
                        json::field("userID", &R::UserID, json::omitEmpty));
  }
};

struct SubdomainRequest {
  std::string Subdomain;
  friend constexpr auto jsonFields(json::Tag<SubdomainRequest>) {
    return json::fields(json::field("subdomain", &SubdomainRequest::Subdomain));
  }
};

struct TenantListResponse {
  bool Status = false;
  std::vector<std::string> Domains;
  std::string Error;
  friend constexpr auto jsonFields(json::Tag<TenantListResponse>) {
    using R = TenantListResponse;
    return json::fields(json::field("status", &R::Status),
                        json::field("domains", &R::Domains, json::omitEmpty),
                        json::field("error", &R::Error, json::omitEmpty));
  }
};

}  // namespace qrytide
