// The dashboard's routes, in registration order. A row with two patterns
// ("x" and "x/") serves both the path and everything below it; `valid` puts
// the handler behind the configuration check; `actsOnGet` marks the routes
// that change state on a plain GET, which the gate refuses from other sites.
#include "modules/dashboard/dashboard_impl.h"

namespace qrytide::dashboard {

// Gives the shared table that ties paths to handlers. A row holds its patterns, a pointer to a
// member function and then two bare booleans, valid before actsOnGet, so their order matters: the
// true, true of /toggle asks for a checked configuration and has a plain GET from another site
// refused, while the false, true of /config/sso asks only for the latter. The rows name no object;
// a handler has to be called on a Dashboard, and must take the writer and the request as the
// others do.
const std::vector<Dashboard::Route>& Dashboard::routes() {
  using D = Dashboard;
  // When adding a row, set valid to false only if the handler can cope with an incomplete
  // configuration, as the /config pages have to. Leave actsOnGet false where a GET changes
  // nothing: editPortmap only shows its form then, and removePortmap answers 400. A handler that
  // reads something from the path needs the second pattern: /portmap/update/8080 reaches
  // editPortmap through "/portmap/update/" and not through the pattern without the slash.
  static const std::vector<Route> table = {
      {{"/"}, &D::overview, false, false},
      {{"/health"}, &D::health, true, false},
      {{"/tcp"}, &D::tcpOverview, true, false},
      {{"/toggle"}, &D::toggle, true, true},
      // Open to an incomplete configuration: with a password set, the
      // set-up pages send a visitor here first.
      {{"/login"}, &D::login, false, false},
      {{"/logout"}, &D::logout, true, true},
      {{"/config", "/config/"}, &D::configTun, false, false},
      {{"/config/sso"}, &D::initSSO, false, true},
      {{"/config/sso/status"}, &D::checkSSOStatus, false, false},
      {{"/config/sso/cancel"}, &D::cancelSSO, false, true},
      {{"/config/region"}, &D::configRegion, false, false},
      {{"/config/auth"}, &D::configAuth, false, false},
      {{"/terminate"}, &D::terminateTun, true, true},
      {{"/tunnel/tcp/allocate"}, &D::allocatePort, true, true},
      {{"/tunnel/tcp/release", "/tunnel/tcp/release/"}, &D::releasePort, true, false},
      {{"/tunnel/tcp/update", "/tunnel/tcp/update/"}, &D::updatePort, true, false},
      {{"/tunnel/http/create", "/tunnel/http/create/"}, &D::createHttp, true, false},
      {{"/tunnel/http/update", "/tunnel/http/update/"}, &D::updateHttp, true, false},
      {{"/tunnel/http/delete", "/tunnel/http/delete/"}, &D::deleteHttp, true, false},
      {{"/portmap"}, &D::portmapOverview, true, false},
      {{"/portmap/update", "/portmap/update/"}, &D::editPortmap, true, false},
      {{"/portmap/remove", "/portmap/remove/"}, &D::removePortmap, true, false},
      {{"/domains"}, &D::customDomains, true, false},
      {{"/domains/verify"}, &D::verifyCustomDomain, true, false},
      {{"/domains/delete"}, &D::deleteCustomDomain, true, true},
      {{"/subdomains"}, &D::subdomains, true, false},
      {{"/subdomains/edit"}, &D::subdomainEdit, true, false},
      {{"/subdomains/reserve"}, &D::subdomainReserve, true, false},
      {{"/inspector"}, &D::inspect, true, false},
      {{"/inspector/reset"}, &D::inspectReset, true, true},
      {{"/inspector/request"}, &D::inspectRequest, true, false},
      {{"/inspector/response"}, &D::inspectResponse, true, false},
      {{"/inspector/replay"}, &D::inspectReplay, true, true},
      {{"/inspector/assets/"}, &D::inspectAssets, true, false},
      {{"/inspector/events"}, &D::inspectEvents, false, false},
      {{"/logs"}, &D::logs, true, false},
      {{"/logs/acme"}, &D::acmeLogs, true, false},
      {{"/logs/debug"}, &D::debugLogs, true, false},
      {{"/logs/download"}, &D::logsDownload, true, false},
      {{"/settings"}, &D::settings, true, false},
      {{"/settings/download"}, &D::settingsDownload, true, false},
      {{"/security"}, &D::security, true, false},
      {{"/api/client/v1.0/config/authtoken"}, &D::configWithAuthTokenAPI, false, false},
      {{"/api/client/v1.0/config/login"}, &D::configWithLoginAPI, false, false},
      {{"/api/client/v1.0/config/server"}, &D::configWithServerAPI, false, false},
      {{"/api/client/v1.0/config/import"}, &D::configWithImportAPI, false, false},
      {{"/api/client/v1.0/terminate"}, &D::terminateTunAPI, false, false},
      {{"/api/client/v1.0/tenants/list"}, &D::tenantListAPI, false, false},
      {{"/api/client/v1.0/subdomains/list"}, &D::subdomainListAPI, false, false},
      {{"/api/client/v1.0/subdomains/assign"}, &D::subdomainAssignAPI, false, false},
      {{"/api/client/v1.0/subdomains/reset"}, &D::subdomainResetAPI, false, false},
      {{"/api/client/v1.0/subdomains/reserve"}, &D::subdomainReserveAPI, false, false},
      {{"/api/client/v1.0/subdomains/release"}, &D::subdomainReleaseAPI, false, false},
  };
  // The table is built on the first call, which C++ guards against concurrent callers, and lives
  // until the program ends. References to its rows therefore stay valid.
  return table;
}

}  // namespace qrytide::dashboard
