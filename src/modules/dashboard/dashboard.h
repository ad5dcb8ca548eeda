// The daemon's web dashboard. It has no listener of its own: its pages live on
// the management API's local HTTPS server, behind the same access gate, and
// it keeps itself in step with the service tunnel through the tunnel's events
// (whether the tunnel is online, the edge server's addresses, the network and
// uptime monitors, which it owns in daemon mode).
//
//   auto d = std::make_shared<dashboard::Dashboard>(ex);
//   d->Tun = tun;                              // initialised before d->Init
//   d->TunResolver = tun->GetTunResolver();
//   d->APIResolver = api.LocalResolver();      // never the tunnel-side one
//   d->HomeDir = ...;  d->TunnelDomains = ...;
//   if (auto st = d->Init(&DefaultConfig()); !st) ...
//   if (auto st = d->Start(); !st) ...
//   ...
//   (void)d->Shutdown();
//
// Everything here lives on the loop: the tunnel's callbacks run inside its
// event dispatch there, and the request handlers on the server's tasks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/api/resolver.h"
#include "modules/resolver/tunnel.h"
#include "modules/service/conn_monitor.h"
#include "modules/service/net_monitor.h"
#include "modules/service/tunnel.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/loop.h"
#include "platform/sync.h"
#include "qrytide/config.h"
#include "quarrytide/api.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::dashboard {

namespace http = platform::http;
class View;
struct Page;

// The tunnel switch waits this many steps for the tunnel to come online.
inline constexpr int kToggleWaitSteps = 15;
inline constexpr std::chrono::seconds kToggleWaitStep{1};
// The monitors' smallest intervals and the uptime monitor's default limit.
inline constexpr int kMinNetMonInterval = 15;
inline constexpr int kMinUptimeInterval = 30;
inline constexpr int kDefaultUptimeFailures = 2;
// Bound on one resolution of the edge server's host by the system resolver.
inline constexpr std::chrono::seconds kServerLookupTimeout{10};

class TemplateSet;

// What tests change: the clock of the switch's wait and of the monitors, and
// the template set Start loads (the embedded one).
struct DashboardSettings {
  platform::Clock* clock = &platform::steadyClock();
  platform::Result<const TemplateSet*> (*templates)() = nullptr;
};

class Dashboard : public std::enable_shared_from_this<Dashboard> {
 public:
  explicit Dashboard(platform::Executor ex, DashboardSettings settings = {});
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Set by the daemon before Init.
  std::shared_ptr<service::Tunnel> Tun;
  std::shared_ptr<resolver::Tunnel> TunResolver;
  std::shared_ptr<api::APIResolver> APIResolver;
  // The user's home folder and the service's tunnel domains, as the command
  // line knows them (the setup and domain pages use them).
  std::string HomeDir;
  std::vector<std::string> TunnelDomains;

  // Stores the configuration, registers the tunnel callbacks and builds the
  // monitors: "invalid (nil) configuration" without one (nothing is
  // registered then). Called once, after Tun's Init, before Start.
  platform::Status Init(Configuration* config);
  // Loads the page templates (so other commands never pay for them, and a
  // broken set fails the daemon's start, not every page), installs the
  // access gate over the whole management server, registers the dashboard's
  // routes and prepares the static file server. A second call changes
  // nothing.
  platform::Status Start();
  // Marks the dashboard stopped; its routes, callbacks and monitors keep
  // running. "dashboard service not in started state" unless started.
  platform::Status Shutdown();

  // 0 new, 1 initialised, 2 started, 3 stopped.
  int State() const { return state_; }
  bool Online() const { return online_; }
  std::string AddrV4() const { return addrV4_; }
  std::string AddrV6() const { return addrV6_; }
  const std::shared_ptr<service::NetMonitor>& NetMonitor() const { return netMonitor_; }
  const std::shared_ptr<service::ConnMonitor>& ConnMonitor() const { return connMonitor_; }

  // Rebuilds the network and uptime monitors from the configuration (at Init
  // and after the settings page saved new monitor settings).
  void initMonitors();
  // Resolves the edge server's host into AddrV4 and AddrV6; a failed
  // resolution changes nothing.
  platform::Task<void> updateServerAddrs();

 private:
  using Member = platform::Task<platform::Status> (Dashboard::*)(http::ResponseWriter&, http::Request&);
  struct Route;
  static const std::vector<Route>& routes();
  http::HandlerFunc bind(Member handler) const;
  http::HandlerFunc validate(http::HandlerFunc handler) const;
  void registerCallbacks();
  void restartMonitors();
  void stopMonitors();


  // A page of the frame: its title and menu entry, the configuration, whether
  // the tunnel is online and the edge server's addresses.
  Page framePage(std::string_view title, int activePage) const;

  // The overview pages, the switch and the sign-in (overview.cpp, login.cpp).
  View overviewView(bool httpPage) const;
  platform::Task<platform::Status> overview(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> tcpOverview(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> toggle(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> login(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> logout(http::ResponseWriter& w, http::Request& r);

  // The health and log pages (health.cpp).
  platform::Task<platform::Status> health(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> logPage(http::ResponseWriter& w, http::Request& r, int kind);
  platform::Task<platform::Status> logs(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> acmeLogs(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> debugLogs(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> logsDownload(http::ResponseWriter& w, http::Request& r);

  // The HTTP rule editor (http_rules.cpp).
  platform::Task<platform::Status> createHttp(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> updateHttp(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> deleteHttp(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> postHttpRule(http::ResponseWriter& w, http::Request& r, bool update);

  // The TCP port pages (tcp_ports.cpp) and the port-mapping pages
  // (portmap_pages.cpp).
  platform::Task<platform::Status> allocatePort(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> releasePort(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> updatePort(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> postPortRule(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> portmapOverview(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> editPortmap(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> postPortmap(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> removePortmap(http::ResponseWriter& w, http::Request& r);
  // The edge session of the service tunnel, logged in.
  platform::Task<platform::Result<wirlet::client::TunnelPtr>> serverConnection();
  // The port mapper's listeners follow the saved mappings (failure logged).
  platform::Task<void> refreshPortMapper();

  // The domain pages and their JSON twins (domains.cpp, domains_api.cpp).
  // Makes sure the service client holds a signed-in session.
  platform::Task<platform::Status> initQuarrytideAuth();
  bool unmanaged() const { return config_ && config_->Unmanaged; }
  // A page of the Domains section (1 custom domains, 2 subdomains).
  Page domainPage(std::string_view title, int section) const;
  platform::Task<platform::Status> customDomains(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> verifyCustomDomain(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> deleteCustomDomain(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomains(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainEdit(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainReserve(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> tenantListAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainListAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainAssignAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainResetAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainReserveAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> subdomainReleaseAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> assignOrReset(http::ResponseWriter& w, http::Request& r, std::string action);
  // Sends the edit and answers with its outcome.
  platform::Task<platform::Status> subdomainEditAPI(http::ResponseWriter& w, http::Request& r, std::string subdomainID,
                                                    std::string tunID, std::string action);

  // The setup wizard and terminate (setup.cpp). Every handler and step that
  // reads or writes the wizard's fields, the sign-on state or the
  // credentials holds setupMu_ across its awaits, so set-ups run one at a
  // time; the steps expect the caller to hold it.
  platform::Task<platform::Status> configTun(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configureNewTun(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configRegion(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configAuth(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> terminateTun(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configTunWithLogin();
  platform::Task<platform::Status> configTunWithToken();
  platform::Task<platform::Status> configTunWithWirlet();
  platform::Task<platform::Status> configTunWithImport(http::Request& r);
  // Reads the upload of an import into the request once; later calls read
  // nothing.
  static platform::Task<platform::Status> readImportForm(http::Request& r);
  // The service's sign-in with an auth token: Key and Hostname stored; the
  // region the service names, possibly none.
  platform::Task<platform::Result<std::string>> signInWithToken(quarrytide::ClientInitTokenRequest request);
  // Signs in with Key and joins the server of `region`: ServerKey and
  // ServerHost stored.
  platform::Task<platform::Status> joinRegion();
  // Registers with a self-hosted edge server through the client: the
  // server's host, the key and host name it grants, and Unmanaged stored.
  platform::Task<platform::Status> registerTunnel(wirlet::client::TunnelPtr client, std::string serverHost,
                                                  wirlet::RegisterRequest request);
  platform::Task<platform::Status> configTunWithAuth(http::Request& r);
  platform::Task<platform::Status> terminateTunEx();
  // Applies the wizard's service endpoint to the configuration (set or
  // cleared) and points the service client at the endpoint in force.
  platform::Task<platform::Status> applyServiceEndpoint();
  platform::Task<platform::Status> initServiceClient();
  // Writes the configuration's snapshot on a worker.
  platform::Task<platform::Status> saveConfig();

  // The set-up routes under "/api/client/v1.0/" (setup_api.cpp): the
  // wizard's steps for a program, under the same setupMu_, answered with a
  // BasicResponse.
  platform::Task<platform::Status> configWithAuthTokenAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configWithLoginAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configWithServerAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> configWithImportAPI(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> terminateTunAPI(http::ResponseWriter& w, http::Request& r);
  // Ends a set-up route's step: saves (unless already saved), resets the
  // tunnel on the result and answers.
  platform::Task<platform::Status> finishSetupAPI(http::ResponseWriter& w, bool saved);

  // The security and settings pages and the configuration download
  // (settings.cpp).
  platform::Task<platform::Status> security(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> settings(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> settingsDownload(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> handlePasswordReset(std::string password, std::string confirmPassword);
  platform::Task<platform::Status> handleAPITokenReset(std::string newAPIToken);

  // Single sign-on (sso.cpp).
  platform::Task<platform::Status> initSSO(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> checkSSOStatus(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> cancelSSO(http::ResponseWriter& w, http::Request& r);
  void clearSSO();

  // The inspector's pages and live feed (inspector_pages.cpp).
  platform::Task<platform::Status> inspect(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> inspectReset(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> inspectRequest(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> inspectResponse(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> inspectReplay(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> inspectAssets(http::ResponseWriter& w, http::Request& r);
  platform::Task<platform::Status> inspectEvents(http::ResponseWriter& w, http::Request& r);

  platform::Executor ex_;
  DashboardSettings settings_;
  Configuration* config_ = nullptr;
  std::string configPath_;
  int state_ = 0;
  http::HandlerPtr assetsHandler_;
  std::shared_ptr<service::NetMonitor> netMonitor_;
  std::shared_ptr<service::ConnMonitor> connMonitor_;
  bool online_ = false;
  std::string addrV4_;
  std::string addrV6_;
  // Sign-in attempts verify one at a time: each costs a worker for a
  // deliberately slow key derivation.
  platform::Mutex signIn_;
  // The values the setup wizard carries from one step to the next, and its
  // next step.
  std::string email, password, token, serverHostname, serviceEndpoint, tunName, tunHostname, region;
  std::string redirectURL;
  platform::Mutex setupMu_;
  // The sign-on in progress, one at a time.
  bool ssoActive = false;
  std::string ssoToken;
  platform::Clock::time_point ssoStarted{};
  std::string ssoRedirect;
};

// A sign-on ends this long after it began.
inline constexpr std::chrono::seconds kSSOTimeout{180};

// The Encryption cell of an HTTP rule on the overview: "Let's Encrypt",
// "Custom Certificates", "TLS Proxy" or "Server TLS", the first that applies.
std::string httpRuleEncryption(const wirlet::HttpServiceRule& rule);

// The stored form of a password or secret (vemo::password::Hash with these
// iterations), derived on a worker: the derivation is deliberately slow.
platform::Task<platform::Result<std::string>> hashOnWorker(std::string secret, int iterations);

// The addresses of a host through DNS-over-HTTPS: its A records, then its
// AAAA records, each answer that is an address in order (aliases skipped).
// Any failed query fails the whole lookup.
platform::Task<platform::Result<std::vector<std::string>>> lookupWithDOH(std::string host);

}  // namespace qrytide::dashboard
