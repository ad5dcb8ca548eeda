// The port-mapping pages of a self-hosted configuration: the list, the
// create/edit form and the remove action. A change is saved, then the port
// mapper's local listeners follow the saved mappings; the edge server hears of
// a new or changed mapping only while the tunnel runs, of a removed one in
// any case.
#include "modules/api/interfaces.h"
#include "modules/api/resolver.h"
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/rule_forms.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kEditTemplate = "portmap-edit";
// The trailing slash belongs to the prefix: editPortmap strips it and reads the listen port from
// what follows, so /portmap/update/8080 edits the mapping on 8080. The bare /portmap/update does
// not match it and leads to the create form.
constexpr std::string_view kUpdatePrefix = "/portmap/update/";
constexpr std::string_view kHome = "/portmap";
constexpr std::string_view kNotAuthorized = "method for request not authorized";
// The form's fields whose messages the page shows beside them.
constexpr std::string_view kNoticeFields[] = {"listenPort", "transport", "destination", "destPort"};

// Shared by the GET form and by a post that failed its checks. Errors starts present but empty, so
// postPortmap can add one message per bad field and then ask HasErrors. The page only borrows the
// configuration.
Page editPage(const Configuration* config) {
  Page page;
  page.Title = "Port Mapping";
  page.ActivePage = kMenuTunnel;
  page.Config = config;
  page.Errors.emplace();
  return page;
}

// The first stored mapping with the listen port, or none.
PortMapping storedMapping(const Configuration* config, int listenPort) {
  // Callers pass config_ unchecked. removePortmap relies on this answer: a null configuration
  // gives no mapping, and the handler redirects before it would dereference config_.
  if (!config) return nullptr;
  for (const auto& m : config->PortMappings) {
    if (m && m->ListenPort == listenPort) return m;
  }
  return nullptr;
}

// The form shows page.PortMap; origListenPort, when positive, makes it the
// edit of the mapping stored under that port, else a create form.
Task<Status> renderEdit(http::ResponseWriter& w, const Page& page, int origListenPort) {
  // A create form has no PortMap, so the fields below read a rule's default values instead of each
  // testing for null.
  static const wirlet::PortMapRule kEmpty;
  const wirlet::PortMapRule& m = page.PortMap ? *page.PortMap : kEmpty;
  View v = pageView(page);
  // Both values come from origListenPort and not from the shown rule. When an edit of 8080 is
  // posted with listen port 0, the form comes back with 0 in the field but still carries 8080 as
  // its origin, so the corrected post replaces the right mapping.
  v.flag("EditMapping", origListenPort > 0);
  v.number("OrigListenPort", origListenPort);
  v.number("EditListenPort", m.ListenPort);
  v.text("EditLabel", m.Label);
  v.flag("TransportTCP", m.Transport == "tcp");
  v.text("EditDestination", m.Destination);
  v.number("EditDestPort", m.DstPort);
  v.flag("EditHTTP", m.HTTP);
  // The keys become Error_listenPort, Error_transport and so on, from the same names postPortmap
  // gives to SetError. A field newly checked there needs an entry in kNoticeFields too, or its
  // message is not passed here.
  for (auto field : kNoticeFields) v.optionalText("Error_" + std::string(field), page.Error(field));
  co_return co_await renderPage(w, kEditTemplate, v);
}

// One line of the list. A mapping without a label shows "--", and the target joins three values,
// as in tcp:localhost:5432. Of the caching options only their presence is passed on.
View mappingRow(const wirlet::PortMapRule& m) {
  View row;
  row.text("MapLabel", m.Label.empty() ? "--" : m.Label);
  row.number("MapListenPort", m.ListenPort);
  row.text("MapTarget", m.Transport + ":" + m.Destination + ":" + std::to_string(m.DstPort));
  row.flag("MapHTTP", m.HTTP);
  row.flag("MapCache", m.Cache.has_value());
  return row;
}

}  // namespace

// Call it after saveConfig. A missing resolver or mapper ends it quietly and a failed refresh is
// only logged, so a change that was saved still ends in the redirect to the list.
Task<void> Dashboard::refreshPortMapper() {
  auto mapper = APIResolver ? APIResolver->parts().portMapper : nullptr;
  if (!mapper) co_return;
  if (auto st = co_await mapper->Refresh(); !st) trace::Error(st.error());
}

Task<Status> Dashboard::portmapOverview(http::ResponseWriter& w, http::Request& r) {
  // Both redirects must stay ahead of the rest, which dereferences config_ freely. The second
  // keeps these pages to self-hosted configurations.
  if (!config_ || !config_->IsValid()) co_return co_await http::redirect(w, r, "/config/", 302);
  if (!config_->Unmanaged) co_return co_await http::redirect(w, r, "/", 302);
  View v = pageView(framePage("Quarrytide - Port Mapping", kMenuTunnel));
  v.text("ServerHost", config_->ServerHost);
  v.flag("ShowClientVersion", false);
  v.flag("ShowPortMap", true);
  v.flag("TrafficHTTP", false).flag("TrafficTCP", false).flag("TrafficPortMap", true);
  std::vector<View> rows;
  for (const auto& m : config_->PortMappings) {
    if (m) rows.push_back(mappingRow(*m));
  }
  v.list("PortMaps", std::move(rows));
  co_return co_await renderPage(w, "portmap-overview", v);
}

Task<Status> Dashboard::editPortmap(http::ResponseWriter& w, http::Request& r) {
  const std::string method = relay::upper(r.method);
  trace::Debugf("editPortmap({}): {}", method, r.url.path);
  if (method == "POST") co_return co_await postPortmap(w, r);
  if (method != "GET") {
    trace::Error(kNotAuthorized);
    co_return co_await serveError(w, 400);
  }
  auto parts = params(kUpdatePrefix, r.url.path);
  // Only the first part counts, and leadingInt ignores what trails the digits, so 8080abc also
  // means 8080. A path without the prefix, without a part or without a number gives 0.
  const int port = parts && !parts->empty() ? leadingInt(parts->front()) : 0;
  Page page = editPage(config_);
  page.PortMap = storedMapping(config_, port);
  // A port with no stored mapping turns into a create form: origListenPort is 0 then, and the
  // later post looks for nothing to replace.
  co_return co_await renderEdit(w, page, page.PortMap ? page.PortMap->ListenPort : 0);
}

Task<Status> Dashboard::postPortmap(http::ResponseWriter& w, http::Request& r) {
  // Keeps the dashboard alive while this coroutine is suspended, since members are used again
  // after the waits.
  auto self = shared_from_this();
  if (auto st = co_await http::parseForm(r); !st) co_return co_await failPage(w, 400, st.error());
  auto value = [&](std::string_view key) { return r.form ? r.form->get(key) : std::string(); };
  // A missing or unreadable number becomes 0 and is caught by the checks for values above 0 below.
  // The HTTP box counts as ticked for any text that is not empty.
  wirlet::PortMapRule mapping{
      .ListenPort = leadingInt(value("listenPort")),
      .DstPort = leadingInt(value("destPort")),
      .Destination = value("destination"),
      .Transport = value("transport"),
      .Label = value("label"),
      .HTTP = !value("http").empty(),
  };
  const int origListenPort = leadingInt(value("origListenPort"));

  Page page = editPage(config_);
  // All four fields are checked before answering, so the user sees every message at once. Nothing
  // is locked or changed yet.
  if (mapping.ListenPort <= 0) page.SetError("listenPort", "Invalid listening port, must be greater than 0");
  if (mapping.Transport.empty()) page.SetError("transport", "Invalid transport, must be specified");
  if (mapping.Destination.empty()) page.SetError("destination", "Invalid destination, must be a hostname or IP address");
  if (mapping.DstPort <= 0) page.SetError("destPort", "Invalid destination port, must be greater than 0");
  if (page.HasErrors()) {
    // The typed values go back into the form. Moving the rule is fine because this branch returns
    // and does not read it again.
    page.PortMap = std::make_shared<const wirlet::PortMapRule>(std::move(mapping));
    co_return co_await renderEdit(w, page, origListenPort);
  }

  // The lock comes before the stored mappings are looked up, since they may change during the wait
  // for it. It is held until the handler returns, so the lookup, the relay calls, the save and the
  // refresh act as one change towards others that take it.
  auto turn = co_await APIResolver->RuleChanges().lock();
  if (!turn) co_return platform::fail(turn.error());
  if (!config_) co_return co_await failPage(w, 500, platform::Error("port mapping rule not updated in configuration"));
  // An edit that changed the listen port replaces the mapping it started
  // from, whose caching options (which the form cannot show) carry over.
  const PortMapping replaced =
      origListenPort > 0 && origListenPort != mapping.ListenPort ? storedMapping(config_, origListenPort) : nullptr;
  // Moving 8080 to 9090 takes the caching options from 8080, and saving 8080 under its own port
  // takes them from the entry about to be updated. A new port with nothing to replace keeps the
  // default.
  if (const PortMapping source = replaced ? replaced : storedMapping(config_, mapping.ListenPort)) {
    mapping.Cache = source->Cache;
  }
  // Read once, so that dropping the old relays and making the new ones follow the same decision
  // even if the tunnel starts or stops during the waits between them.
  const bool started = Tun && Tun->IsStarted();
  // The old relays go before the configuration is touched: when the drop fails, the stored mapping
  // is still in place and nothing has been saved.
  if (replaced && started) {
    if (auto st = co_await relayRule(*APIResolver, true, *replaced); !st) co_return co_await failPage(w, 500, st.error());
  }
  if (replaced) (void)config_->RemovePortMapping(replaced);
  // The configuration and the relay call further down share this one constant rule. The local
  // mapping is moved from here on and must not be read again.
  auto made = std::make_shared<const wirlet::PortMapRule>(std::move(mapping));
  (void)config_->UpdatePortMapping(made);
  // A failed save ends the handler before the listeners are refreshed and before the edge server
  // is told of the new mapping.
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  co_await refreshPortMapper();
  if (started) {
    if (auto st = co_await relayRule(*APIResolver, false, *made); !st) co_return co_await failPage(w, 500, st.error());
  }
  co_return co_await http::redirect(w, r, kHome, 302);
}

// Works in the order edge server, configuration, file, listeners. A port without a mapping goes
// straight back to the list, so a repeated post of the same removal ends in the same redirect as
// the first.
Task<Status> Dashboard::removePortmap(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (relay::upper(r.method) != "POST") co_return co_await serveError(w, 400);
  if (auto st = co_await http::parseForm(r); !st) co_return co_await failPage(w, 400, st.error());
  const int port = leadingInt(r.form ? r.form->get("listenPort") : std::string());
  auto turn = co_await APIResolver->RuleChanges().lock();
  if (!turn) co_return platform::fail(turn.error());
  const PortMapping mapping = storedMapping(config_, port);
  if (!mapping) co_return co_await http::redirect(w, r, kHome, 302);

  // The edge server first, whatever the tunnel's state: without a session
  // the drop fails and the mapping stays.
  if (auto st = co_await relayRule(*APIResolver, true, *mapping); !st) co_return co_await failPage(w, 500, st.error());
  // An entry that could not be removed is only logged; the save and the refresh still run.
  if (!config_->RemovePortMapping(mapping)) trace::Error("port mapping rule not removed from configuration");
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  co_await refreshPortMapper();
  co_return co_await http::redirect(w, r, kHome, 302);
}

}  // namespace qrytide::dashboard
