// The home pages: the HTTP overview (which also hands the static files to
// the file server), the TCP overview and the tunnel switch.
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/render.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"
#include "platform/http/url.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kOverviewTitle = "Quarrytide - Overview";

// Compares leading characters only, with no slash required after the prefix, so "/fa" also matches
// "/favicon.ico".
bool isAssetPath(std::string_view path) {
  for (std::string_view prefix : {"/css", "/js", "/images", "/fa"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string tcpAddress(std::string_view host, int port) { return "tcp://" + std::string(host) + ":" + std::to_string(port); }

View httpRuleRow(const wirlet::HttpServiceRule& rule) {
  View row;
  row.text("RuleDomain", rule.Domain);
  row.text("RuleEditPath", platform::http::pathEscape(rule.Domain));
  row.text("RuleEncryption", httpRuleEncryption(rule));
  const bool hasHost = !rule.Destination.empty();
  row.optionalText("RuleHTTP", hasHost && rule.Port > 0 ? tcpAddress(rule.Destination, rule.Port) : "");
  row.optionalText("RuleTLS", hasHost && rule.TLS > 0 ? tcpAddress(rule.Destination, rule.TLS) : "");
  row.optionalText("RuleURL", rule.UpstreamURL);
  // Set only when the rule names no upstream, destination, port or web root, so any one of them
  // turns it off.
  row.flag("RuleHelloWorld", rule.UpstreamURL.empty() && rule.TLS == 0 && rule.Destination.empty() && rule.Port == 0 &&
                                 rule.WebRoot.empty());
  row.optionalText("RuleWebroot", rule.WebRoot);
  return row;
}

View portRuleRow(const wirlet::PortServiceRule& rule) {
  View row;
  row.number("RulePort", rule.Port);
  row.text("RuleDestination", rule.Destination);
  // A zero port is shown as empty text rather than "0".
  row.text("RuleDstPort", rule.DstPort != 0 ? std::to_string(rule.DstPort) : std::string());
  return row;
}

}  // namespace

// The first match wins: a rule with UseLetsEnc and a TLS port reads "Let's Encrypt", not "TLS
// Proxy".
std::string httpRuleEncryption(const wirlet::HttpServiceRule& rule) {
  if (rule.UseLetsEnc) return "Let's Encrypt";
  if (!rule.CA.empty()) return "Custom Certificates";
  if (rule.TLS != 0) return "TLS Proxy";
  return "Server TLS";
}

// Config is borrowed, so the page must not outlive the configuration; the online flag and
// addresses are copies taken at this moment.
Page Dashboard::framePage(std::string_view title, int activePage) const {
  Page page;
  page.Title = title;
  page.ActivePage = activePage;
  page.Config = config_;
  page.Online = online_;
  page.AddrV4 = addrV4_;
  page.AddrV6 = addrV6_;
  return page;
}

// Serves both overviews. Without a configuration it still gives a complete view, with empty texts,
// ShowPortMap off and an empty rule list, which tcpOverview relies on since it does not check
// config_ first.
View Dashboard::overviewView(bool httpPage) const {
  View v = pageView(framePage(kOverviewTitle, kMenuTunnel));
  v.text("ServerHost", config_ ? config_->ServerHost : std::string());
  v.flag("ShowClientVersion", httpPage);
  v.text("ClientVersion", config_ ? config_->RuntimeVersion() : std::string());
  v.flag("ShowPortMap", config_ && config_->Unmanaged);
  v.flag("TrafficHTTP", httpPage);
  v.flag("TrafficTCP", !httpPage);
  v.flag("TrafficPortMap", false);
  std::vector<View> rows;
  if (config_ && httpPage) {
    for (const auto& rule : config_->Https) {
      if (rule) rows.push_back(httpRuleRow(*rule));
    }
  } else if (config_) {
    for (const auto& rule : config_->Ports) {
      if (rule) rows.push_back(portRuleRow(*rule));
    }
  }
  v.list(httpPage ? "HttpRules" : "PortRules", std::move(rows));
  return v;
}

Task<Status> Dashboard::overview(http::ResponseWriter& w, http::Request& r) {
  // Must come before the configuration check: otherwise, with no valid configuration, the
  // stylesheets and scripts would be redirected to "/config/" as well.
  if (isAssetPath(r.url.path)) co_return co_await assetsHandler_->serveHttp(w, r);
  if (!config_ || !config_->IsValid()) co_return co_await http::redirect(w, r, "/config/", 302);
  co_return co_await renderPage(w, "http-overview", overviewView(true));
}

Task<Status> Dashboard::tcpOverview(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("tcpOverview(): " + r.url.path);
  co_return co_await renderPage(w, "tcp-overview", overviewView(false));
}

Task<Status> Dashboard::toggle(http::ResponseWriter& w, http::Request& r) {
  // Holds the dashboard alive across the suspensions below, where members are still used after
  // each wait.
  auto self = shared_from_this();
  trace::Debug("toggle(): " + r.url.path);
  if (online_) {
    if (Tun) (void)co_await Tun->Shutdown();
    online_ = false;
  } else {
    // The result is dropped because success shows in online_, which the loop polls for at most
    // kToggleWaitSteps steps; the redirect follows even if the tunnel is not up by then.
    if (Tun) (void)Tun->Start();
    // Only the tunnel's set-up event marks it online.
    for (int step = 0; step < kToggleWaitSteps && !online_; ++step) {
      (void)co_await settings_.clock->sleepFor(kToggleWaitStep);
    }
  }
  co_return co_await http::redirect(w, r, "/", 302);
}

}  // namespace qrytide::dashboard
