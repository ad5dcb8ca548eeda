// The one record every dashboard page template is drawn from. A handler starts
// from a zero Page, fills what its page shows and renders it (see render.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/service/metrics.h"
#include "qrytide/config.h"
#include "quarrytide/records.h"
#include "wirlet/rules.h"

namespace qrytide::dashboard {

// Side-menu entries by `ActivePage`.
enum MenuEntry : int {
  kMenuNone = 0,
  kMenuTunnel = 1,
  kMenuDomains = 2,
  kMenuInspector = 3,
  kMenuLogs = 4,
  kMenuSettings = 5,
  kMenuSecurity = 6,
  kMenuHealth = 8,
};

struct Page {
  std::string Title;
  int ActivePage = kMenuNone;
  const Configuration* Config = nullptr;  // the configuration shown; read by the shared partials
  std::string AddrV4;
  std::string AddrV6;
  // Form field name -> message; absent until the first message.
  std::optional<std::map<std::string, std::string, std::less<>>> Errors;
  std::string Message;
  std::vector<std::string> Regions;
  bool Online = false;
  HttpRule Http;  // the HTTP rule being edited, or none
  bool UpdateTraffic = false;
  PortRule Port;
  PortMapping PortMap;
  std::vector<int> ReconnectionAttempts;
  std::vector<int> ReconnectionIntervals;
  std::vector<int> NetMonIntervals;
  std::vector<int> UptimeIntervals;
  std::vector<int> MaxUptimeFailures;
  int LogPage = 0;  // 1 access, 2 certificates, 3 debug
  std::string LogOutput;
  int LogLines = 0;
  int DomainPage = 0;  // 1 custom domains, 2 subdomains
  std::vector<quarrytide::Domain> CustomDomains;
  std::vector<quarrytide::Subdomain> Subdomains;
  std::vector<std::string> TenantDomains;
  std::vector<quarrytide::Tunnel> Tunnels;
  std::vector<service::ConnMetric> Metrics;

  bool HasErrors() const;
  // The message stored under the name; empty text when there is none.
  std::string Error(std::string_view name) const;
  // Creates Errors on first use; a later call for the same name replaces it.
  void SetError(std::string_view name, std::string text);
  // The firewall list of Http when set, else of Port when set, else empty.
  wirlet::FwRuleList Firewall() const;
  // The configuration's "reconnection" values; 0 without Config or the record.
  int ReconnectInterval() const;
  int ReconnectAttempts() const;
  // The configuration's monitor settings; 0 without Config.
  int NetMonInterval() const;
  int UptimeInterval() const;
  int MaxUptimeFailure() const;
  // "access", "acme", "debug" for LogPage 1, 2, 3; else empty text.
  std::string LogPageString() const;
};

// The page of the single sign-on step of the setup wizard.
struct SSOTemplateData : Page {
  std::string SSOURL;
  std::string AuthToken;
};

// Row numbers of the templates: 0 for nothing, else the value + 1.
std::int64_t Incr(std::optional<std::int64_t> value);

}  // namespace qrytide::dashboard
