// The security page (the dashboard password and the management API token,
// whose hashes the gate checks on the next request), the settings page (the
// tunnel's name, also on the edge server, reconnection, the monitors and the
// log level) and the download of the configuration file. Both pages change
// the configuration in place and save it; their posts take setupMu_, since
// set-ups and terminate change and save the same configuration.
#include <span>
#include <utility>

#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/dashboard_impl.h"
#include "modules/dashboard/download.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/rule_forms.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "vemo/password/password.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kSecurityTitle = "Quarrytide - Security";
constexpr std::string_view kSettingsTitle = "Quarrytide - Settings";
constexpr std::string_view kPasswordsDiffer = "passwords do not match";
constexpr std::string_view kPasswordTooShort = "password must be at least 8 characters";
constexpr std::string_view kTokenTooShort = "API token must be at least 16 characters";
constexpr std::string_view kConfigDownloadName = "config.json";

// The settings page's choices; unlisted values posted are stored as they are.
constexpr int kReconnectionIntervals[] = {15, 30, 60};
constexpr int kReconnectionAttempts[] = {5, 10, 25, 50};
constexpr int kNetMonIntervals[] = {15, 30, 60};
constexpr int kUptimeIntervals[] = {30, 60, 90};
constexpr int kMaxUptimeFailures[] = {2, 3, 4, 5};
// The attempts choice that stands for no limit.
constexpr int kForever = -1;

// One post of the security page. The action picks the change, and the other fields matter only to
// the action that uses them, so clearPassword works with all of them empty.
struct securityForm {
  std::string action, password, confirmPassword, newAPIToken;
};

// The values fill the members by position, so their order must follow the struct's. A field that
// was not posted reads as empty text.
securityForm parseSecurityForm(const http::Request& r) {
  return {posted(r, "action"), posted(r, "password"), posted(r, "confirmPassword"), posted(r, "newAPIToken")};
}

// 0 is the default and also what a missing or unreadable number gives. For the two monitor
// intervals the page shows 0 as switched off.
struct settingForm {
  std::string name;  // read by the handler itself
  int reconnectInterval = 0;
  int reconnectAttempts = 0;
  int netMonInterval = 0;
  int uptimeInterval = 0;
  int maxUptimeFailures = 0;
  bool debug = false;
};

settingForm parseSettingForm(const http::Request& r) {
  auto number = [&r](std::string_view field) {
    const std::string raw = posted(r, field);
    trace::Debug(raw);
    return leadingInt(raw);
  };
  settingForm form;
  form.reconnectInterval = number("reconnectionInterval");
  form.reconnectAttempts = number("reconnectionAttempts");
  form.netMonInterval = number("netmonInterval");
  form.uptimeInterval = number("uptimeInterval");
  form.maxUptimeFailures = number("maxUptimeFailures");
  // Only the exact text "1" turns debug logging on; a missing field turns it off.
  form.debug = posted(r, "logLevel") == "1";
  return form;
}

// The options of a select: the stored value selected, the first option
// when none has it.
std::vector<View> options(std::span<const std::pair<int, std::string>> choices, int stored) {
  bool listed = false;
  // A first pass has to find out whether the stored value is on offer, since that decides if the
  // first option is selected instead. With 15, 30 and 60, a stored 30 selects 30, while a stored
  // 45 shows 15 as selected and is itself left unchanged by showing the page.
  for (const auto& [value, label] : choices) listed = listed || value == stored;
  std::vector<View> out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    View o;
    o.number("OptionValue", choices[i].first);
    o.text("OptionLabel", choices[i].second);
    o.flag("OptionSelected", listed ? choices[i].first == stored : i == 0);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::pair<int, std::string>> numbered(const std::vector<int>& values) {
  std::vector<std::pair<int, std::string>> out;
  for (int v : values) out.emplace_back(v, std::to_string(v));
  return out;
}

// Takes the page by value and adds the choices to its own copy. The stored values come from the
// page's accessors, and options matches the two.
View settingsView(Page page) {
  page.ReconnectionIntervals.assign(std::begin(kReconnectionIntervals), std::end(kReconnectionIntervals));
  page.ReconnectionAttempts.assign(std::begin(kReconnectionAttempts), std::end(kReconnectionAttempts));
  page.NetMonIntervals.assign(std::begin(kNetMonIntervals), std::end(kNetMonIntervals));
  page.UptimeIntervals.assign(std::begin(kUptimeIntervals), std::end(kUptimeIntervals));
  page.MaxUptimeFailures.assign(std::begin(kMaxUptimeFailures), std::end(kMaxUptimeFailures));
  View v = pageView(page);
  v.text("Section", "Settings");
  v.text("TunnelName", page.Config ? page.Config->Name : std::string());
  v.list("ReconnectionIntervals", options(numbered(page.ReconnectionIntervals), page.ReconnectInterval()));
  auto attempts = numbered(page.ReconnectionAttempts);
  // Standing first, "Forever" is also what the page selects for a stored number that is not
  // listed: 7 is not among -1, 5, 10, 25 and 50, so -1 is selected.
  attempts.insert(attempts.begin(), std::pair<int, std::string>(kForever, "Forever"));
  v.list("ReconnectionAttempts", options(attempts, page.ReconnectAttempts()));
  // The flag carries the off state, because 0 is not among the choices. The list is filled all the
  // same and then has 15 selected.
  v.flag("NetMonOn", page.NetMonInterval() != 0);
  v.list("NetMonIntervals", options(numbered(page.NetMonIntervals), page.NetMonInterval()));
  v.flag("UptimeOn", page.UptimeInterval() != 0);
  v.list("UptimeIntervals", options(numbered(page.UptimeIntervals), page.UptimeInterval()));
  v.list("MaxUptimeFailures", options(numbered(page.MaxUptimeFailures), page.MaxUptimeFailure()));
  v.flag("DebugOn", page.Config && page.Config->Debug);
  return v;
}

}  // namespace

// A GET shows the page. A POST runs exactly one action, saves, and ends in a redirect, so that
// reloading the page afterwards does not post the form again.
Task<Status> Dashboard::security(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (r.method == "GET") {
    View v = pageView(framePage(kSecurityTitle, kMenuSecurity));
    v.text("Section", "Security");
    v.flag("APIRequiresAuth", config_ && APIRequiresAuth(config_->Auth));
    co_return co_await renderPage(w, "security", v);
  }
  if (r.method != "POST") co_return co_await serveError(w, 400);
  if (auto parsed = co_await http::parseForm(r); !parsed) co_return co_await serveErrorEx(w, 500, parsed.error());
  // Taken only after the body has been read, so a slow sender does not hold up set-ups. It is kept
  // until the handler returns, which joins the change and its save into one step.
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  const securityForm form = parseSecurityForm(r);
  Status changed = platform::ok();
  if (form.action == "resetPassword") {
    changed = co_await handlePasswordReset(form.password, form.confirmPassword);
  } else if (form.action == "clearPassword") {
    // Empties the dashboard's hash and leaves the API token's alone. Without Auth there is nothing
    // to clear, and the save below still runs.
    if (config_->Auth) config_->Auth->Dashboard.clear();
  } else if (form.action == "resetAPIToken") {
    changed = co_await handleAPITokenReset(form.newAPIToken);
  } else if (form.action == "disableAPIToken") {
    if (config_->Auth) config_->Auth->API.clear();
  } else {
    // An unknown action leaves before the save, with the configuration untouched.
    co_return co_await serveError(w, 400);
  }
  // The two reset helpers store a hash only as their last step, so on failure the old one is still
  // in place and nothing is saved.
  if (!changed) {
    trace::Error(changed.error());
    co_return co_await serveErrorEx(w, 500, changed.error());
  }
  if (auto saved = co_await saveConfig(); !saved) {
    trace::Error(saved.error());
    co_return co_await serveErrorEx(w, 500, saved.error());
  }
  co_return co_await http::redirect(w, r, "/security", 302);
}

// Changes config_ in memory only: the caller holds setupMu_ and saves afterwards. The strings are
// taken by value, so they last through the wait and can be moved on to the hashing.
Task<Status> Dashboard::handlePasswordReset(std::string password, std::string confirmPassword) {
  if (password != confirmPassword) co_return platform::fail(std::string(kPasswordsDiffer));
  if (password.size() < kMinPasswordLength) co_return platform::fail(std::string(kPasswordTooShort));
  // A failed hash returns its error from here, before Auth is created or changed.
  QRY_CO_TRY(auto hash, co_await hashOnWorker(std::move(password), vemo::password::kStrongIterations));
  // Auth is created only when absent, since emplacing it anew would wipe the API token's hash
  // stored beside the password's.
  if (!config_->Auth) config_->Auth.emplace();
  config_->Auth->Dashboard = std::move(hash);
  co_return platform::ok();
}

// Follows the same path as the password, with its own minimum length and no second entry to
// compare. The same duties fall on the caller: hold the lock and save.
Task<Status> Dashboard::handleAPITokenReset(std::string newAPIToken) {
  if (newAPIToken.size() < kMinAPITokenLength) co_return platform::fail(std::string(kTokenTooShort));
  QRY_CO_TRY(auto hash, co_await hashOnWorker(std::move(newAPIToken), vemo::password::kStrongIterations));
  if (!config_->Auth) config_->Auth.emplace();
  config_->Auth->API = std::move(hash);
  co_return platform::ok();
}

Task<Status> Dashboard::settings(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (r.method == "GET") {
    const View v = settingsView(framePage(kSettingsTitle, kMenuSettings));
    co_return co_await renderPage(w, "settings", v);
  }
  if (r.method != "POST") co_return co_await serveError(w, 400);
  if (auto parsed = co_await http::parseForm(r); !parsed) co_return co_await serveErrorEx(w, 500, parsed.error());
  // Held to the end of the handler, through the call to the edge server as well, so a set-up that
  // takes this lock waits until the new values are saved or the post has failed.
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  const settingForm form = parseSettingForm(r);
  // Created when absent, because both assignments below dereference it.
  if (!config_->Reconnection) config_->Reconnection.emplace();
  config_->Reconnection->Interval = form.reconnectInterval;
  config_->Reconnection->Attempts = form.reconnectAttempts;
  config_->NetMonInterval = form.netMonInterval;
  config_->UptimeInterval = form.uptimeInterval;
  config_->MaxUptimeFailure = form.maxUptimeFailures;
  // Must follow the three monitor values above; called earlier, it would still find the old ones
  // in config_.
  initMonitors();
  config_->Debug = form.debug;

  // A new name goes to the edge server before anything is saved; when that
  // fails the values stay in memory only.
  const std::string name = posted(r, "name");
  // An unchanged name skips the edge server, so the other settings can be saved without a running
  // tunnel.
  if (name != config_->Name) {
    config_->Name = name;
    // Starting out as an error lets a missing Tun and a failed connection share the one check
    // below.
    platform::Result<wirlet::client::TunnelPtr> conn = std::unexpected(platform::Error("no service tunnel"));
    if (Tun) conn = co_await Tun->GetServerConnection();
    if (!conn) {
      trace::Error(conn.error());
      co_return co_await serveErrorEx(w, 500, conn.error());
    }
    auto edited = co_await (*conn)->EditTunnel(name, "");
    if (!edited) {
      trace::Error(edited.error());
      co_return co_await serveErrorEx(w, 500, edited.error());
    }
  }
  if (auto saved = co_await saveConfig(); !saved) {
    trace::Error(saved.error());
    co_return co_await serveErrorEx(w, 500, saved.error());
  }
  co_return co_await http::redirect(w, r, "/settings", 302);
}

// Offers the file as config.json whatever its name on disk. config_ may be null here; the path is
// then empty, and the answer is left to sendAttachment.
Task<Status> Dashboard::settingsDownload(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  std::string path = config_ ? config_->ConfigPath : std::string();
  co_return co_await sendAttachment(w, std::move(path), kConfigDownloadName);
}

}  // namespace qrytide::dashboard
