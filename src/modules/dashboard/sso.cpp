// Single sign-on from the setup form: the service hands out a one-time
// sign-in value and an address to sign in at in another tab; the page polls
// "/config/sso/status", which asks the service whether that sign-in has
// happened, until it has (the account key and host name are stored and the
// browser goes on to the region page) or the sign-on's time is up.
#include <fmt/format.h>

#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/json_reply.h"
#include "modules/dashboard/render.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"
#include "platform/json.h"
#include "quarrytide/client.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kSSOTitle = "Quarrytide - Configure Tunnel with SSO";
constexpr std::string_view kConnectFailed = "Failed to connect to authentication service";

// The status route's reply; every key is always written.
struct ssoConfigStatus {
  std::string Status;
  std::string Message;
  std::string Redirect;
  friend constexpr auto jsonFields(platform::json::Tag<ssoConfigStatus>) {
    return platform::json::fields(platform::json::field("status", &ssoConfigStatus::Status),
                                  platform::json::field("message", &ssoConfigStatus::Message),
                                  platform::json::field("redirect", &ssoConfigStatus::Redirect));
  }
};

// Callers pass literals or texts that outlive the call.
Task<Status> sendStatus(http::ResponseWriter& w, std::string_view status, std::string_view message = {},
                        std::string_view redirect = {}) {
  const ssoConfigStatus reply{
      .Status = std::string(status), .Message = std::string(message), .Redirect = std::string(redirect)};
  w.header().set("Content-Type", "application/json");
  co_return co_await writeJSON(w, reply);
}

}  // namespace

void Dashboard::clearSSO() {
  ssoActive = false;
  ssoToken.clear();
}

Task<Status> Dashboard::initSSO(http::ResponseWriter& w, http::Request&) {
  trace::Debug("initSSO() invoked");
  auto self = shared_from_this();
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  if (auto st = co_await initServiceClient(); !st) {
    trace::Error(st.error());
    co_return co_await serveErrorEx(w, 500, kConnectFailed);
  }
  auto job = [] { return quarrytide::InitClient(); };
  auto ident = co_await platform::offload(std::move(job));
  if (!ident) {
    trace::Error(ident.error());
    co_return co_await serveErrorEx(w, 500, "Failed to generate authentication token");
  }
  // A sign-on already under way is replaced, and its time starts over.
  ssoActive = true;
  ssoToken = ident->Value;
  ssoStarted = settings_.clock->now();
  ssoRedirect = "/config/region";

  SSOTemplateData data{framePage(kSSOTitle, kMenuNone)};
  data.SSOURL = ident->URL;
  data.AuthToken = ident->Value;
  View v = pageView(data);
  v.text("SSOURLLink", outsideLink(data.SSOURL));
  v.text("AuthToken", data.AuthToken);
  co_return co_await renderPage(w, "configure-sso", v);
}

Task<Status> Dashboard::checkSSOStatus(http::ResponseWriter& w, http::Request&) {
  trace::Debug("checkSSOStatus() invoked");
  auto self = shared_from_this();
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  if (!ssoActive) co_return co_await http::error(w, "SSO not active", 400);
  if (settings_.clock->now() - ssoStarted > kSSOTimeout) {
    clearSSO();
    co_return co_await sendStatus(w, "timeout", "", "/config");
  }
  auto job = [value = ssoToken] { return quarrytide::CheckIdentAuth(value); };
  QRY_CO_TRY(auto checked, co_await platform::offload(std::move(job)));
  if (!checked.error) {
    trace::Error(checked.error.error());
    const bool pending = checked.reply && checked.reply->Message.find("pending") != std::string::npos;
    const std::string_view status = pending ? "waiting" : "error";
    const std::string message = checked.error.error().message();
    co_return co_await sendStatus(w, status, message);
  }
  const auto& reply = *checked.reply;
  trace::Debugf("single sign-on: message {}, status {}, hostname {}", reply.Message, reply.Status ? "true" : "false",
                reply.Hostname);
  config_->Key = reply.Key;
  config_->Hostname = reply.Hostname;
  clearSSO();
  if (auto saved = co_await saveConfig(); !saved) {
    trace::Error(saved.error());
    co_return co_await sendStatus(w, "error", "Failed to save configuration");
  }
  if (Tun) (void)co_await Tun->Reset(config_);
  co_return co_await sendStatus(w, "success", "", ssoRedirect);
}

Task<Status> Dashboard::cancelSSO(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("cancelSSO() invoked");
  auto self = shared_from_this();
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  clearSSO();
  co_return co_await http::redirect(w, r, "/config", 302);
}

}  // namespace qrytide::dashboard
