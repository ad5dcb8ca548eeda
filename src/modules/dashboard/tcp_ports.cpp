// The TCP port pages: allocate a port at the edge server, release it there,
// and edit or reset the destination and firewall of a port's rule. An
// allocation or a release talks to the edge server whatever the tunnel's
// state; an edit is saved first and reaches the edge server only while the
// tunnel runs. The rule's local flow follows the rule in any case, so a rule
// saved while the tunnel is stopped is served once it starts.
#include "modules/api/rules.h"
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/rule_forms.h"
#include "modules/policy/policy.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "platform/unicode.h"
#include "wirlet/client/tunnel.h"
#include "wirlet/session.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kEditTemplate = "tcp-edit";
constexpr std::string_view kUpdatePrefix = "/tunnel/tcp/update/";
constexpr std::string_view kHome = "/tcp";
constexpr std::string_view kNotAuthorized = "method for request not authorized";
constexpr std::string_view kPortNotFound = "port not found in configuration";
constexpr std::string_view kNotUpdated = "port rule not updated in configuration";
constexpr std::string_view kPolicyRefusal = "changes violate policy";

Page editPage(const Configuration* config) {
  Page page;
  page.Title = "Edit Port Rule";
  page.ActivePage = kMenuTunnel;
  page.Config = config;
  page.Errors.emplace();
  return page;
}

// The first (or the last) stored rule with the port, or none.
PortRule storedRule(const Configuration* config, int port, bool last = false) {
  PortRule found;
  if (!config) return found;
  for (const auto& rule : config->Ports) {
    if (!rule || rule->Port != port) continue;
    found = rule;
    if (!last) break;
  }
  return found;
}

Task<Status> renderEdit(http::ResponseWriter& w, const Page& page) {
  static const wirlet::PortServiceRule kEmpty;
  const wirlet::PortServiceRule& rule = page.Port ? *page.Port : kEmpty;
  View v = pageView(page);
  v.number("EditPort", rule.Port);
  v.text("EditDestination", rule.Destination);
  v.number("EditDestPort", rule.DstPort);
  for (std::string_view field : {"destination", "destPort"}) {
    v.optionalText("Error_" + std::string(field), page.Error(field));
  }
  firewallRows(v, page);
  co_return co_await renderPage(w, kEditTemplate, v);
}

PortRule bareRule(int port) {
  return std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{.Port = port});
}

// A "status" false reply of the port calls fails with its "message".
Status replyStatus(const wirlet::PortMgmtResponse& reply) {
  if (reply.Status) return platform::ok();
  return platform::fail(reply.Message);
}

}  // namespace

Task<platform::Result<wirlet::client::TunnelPtr>> Dashboard::serverConnection() {
  if (!Tun) co_return platform::fail("invalid (nil) service.Tunnel pointer");
  co_return co_await Tun->GetServerConnection();
}

Task<Status> Dashboard::allocatePort(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  auto client = co_await serverConnection();
  if (!client) co_return co_await failPage(w, 500, client.error());
  std::vector<int> anyPort;
  auto allocated = co_await (*client)->AllocatePort(std::move(anyPort));
  if (!allocated) co_return co_await failPage(w, 500, allocated.error());
  if (auto st = replyStatus(*allocated); !st) co_return co_await failPage(w, 500, st.error());

  auto turn = co_await APIResolver->RuleChanges().lock();
  if (!turn) co_return platform::fail(turn.error());
  if (!config_) co_return co_await failPage(w, 500, platform::Error(std::string(kNotUpdated)));
  // A bare rule appended as it stands: the edge server hands out a port once.
  config_->Ports.push_back(bareRule(allocated->Port));
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  co_return co_await http::redirect(w, r, kHome, 302);
}

Task<Status> Dashboard::releasePort(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (relay::upper(r.method) != "POST") co_return co_await serveError(w, 400);
  if (auto st = co_await http::parseForm(r); !st) co_return co_await failPage(w, 500, st.error());
  const int port = leadingInt(r.form ? r.form->get("port") : std::string());
  auto turn = co_await APIResolver->RuleChanges().lock();
  if (!turn) co_return platform::fail(turn.error());
  const PortRule rule = storedRule(config_, port, true);
  if (!rule) co_return co_await http::redirect(w, r, kHome, 302);

  // The session first, whatever the tunnel's state: the relay drop and the
  // release both go through it.
  auto client = co_await serverConnection();
  if (!client) co_return co_await failPage(w, 500, client.error());
  if (auto st = co_await relayRule(*APIResolver, true, *rule); !st) co_return co_await failPage(w, 500, st.error());
  if (TunResolver) (void)TunResolver->RemovePort(rule);
  const wirlet::PortRequest request{.Port = static_cast<std::uint16_t>(rule->Port)};
  auto released = co_await (*client)->ReleasePort(request);
  if (!released) co_return co_await failPage(w, 500, released.error());
  if (auto st = replyStatus(*released); !st) co_return co_await failPage(w, 500, st.error());

  if (!config_->RemovePort(rule)) {
    trace::Error("port rule not removed from configuration");
    co_return co_await http::redirect(w, r, kHome, 302);
  }
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  co_return co_await http::redirect(w, r, kHome, 302);
}

Task<Status> Dashboard::updatePort(http::ResponseWriter& w, http::Request& r) {
  const std::string method = relay::upper(r.method);
  trace::Debug("updatePort(" + method + "): " + r.url.path);
  if (method == "POST") co_return co_await postPortRule(w, r);
  if (method != "GET") {
    trace::Error(kNotAuthorized);
    co_return co_await serveError(w, 400);
  }
  auto parts = params(kUpdatePrefix, r.url.path);
  const int port = parts && !parts->empty() ? leadingInt(parts->front()) : 0;
  Page page = editPage(config_);
  page.Port = storedRule(config_, port);
  if (!page.Port) co_return co_await serveErrorEx(w, 404, kPortNotFound);
  co_return co_await renderEdit(w, page);
}

Task<Status> Dashboard::postPortRule(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (auto st = co_await http::parseForm(r); !st) co_return co_await failPage(w, 400, st.error());
  auto value = [&](std::string_view key) { return r.form ? r.form->get(key) : std::string(); };
  wirlet::PortServiceRule rule{
      .Port = leadingInt(value("port")),
      .Destination = platform::unicode::toLower(value("destination")),
      .DstPort = leadingInt(value("destPort")),
  };
  const std::string action = value("action");
  if (action != "Update" && action != "Reset") co_return co_await serveError(w, 400);
  const bool update = action == "Update";

  if (update) {
    Page page = editPage(config_);
    if (rule.Destination.empty()) page.SetError("destination", "Invalid destination, must be a hostname or IP address");
    if (rule.Port <= 0) {
      page.SetError("port", "Invalid port value, must be non-zero and within server allocation pool range");
    }
    if (rule.DstPort <= 0) page.SetError("destPort", "Invalid destination port, must be greater than 0");
    if (auto firewall = parseFwRules(r); firewall) {
      rule.Firewall = std::move(*firewall);
    } else {
      page.SetError("firewall", firewall.error().message());
    }
    if (!page.HasErrors() && !api::verifyPolicy(policy::DefaultPolicy(), {}, {rule})) {
      page.SetError("destination", std::string(kPolicyRefusal));
    }
    if (page.HasErrors()) {
      // The stored rule of the port, or what was posted for a port no rule has.
      page.Port = storedRule(config_, rule.Port);
      if (!page.Port) page.Port = std::make_shared<const wirlet::PortServiceRule>(rule);
      co_return co_await renderEdit(w, page);
    }
    trace::Debug("Port rule inputs are valid");
  } else {
    rule = wirlet::PortServiceRule{.Port = rule.Port};
  }

  auto turn = co_await APIResolver->RuleChanges().lock();
  if (!turn) co_return platform::fail(turn.error());
  if (!config_) co_return co_await failPage(w, 500, platform::Error(std::string(kNotUpdated)));
  auto made = std::make_shared<const wirlet::PortServiceRule>(std::move(rule));
  if (!config_->UpdatePortRule(made)) trace::Error(kNotUpdated);
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  if (Tun && Tun->IsStarted()) {
    if (auto st = co_await relayRule(*APIResolver, !update, *made); !st) co_return co_await failPage(w, 500, st.error());
  }
  // The routing layer logs its own failures.
  if (TunResolver) (void)(update ? TunResolver->UpdatePort(made) : TunResolver->RemovePort(made));
  trace::Debug(update ? "Port traffic rule updated" : "Port traffic rule removed");
  co_return co_await http::redirect(w, r, kHome, 302);
}

}  // namespace qrytide::dashboard
