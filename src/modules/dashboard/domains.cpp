// The Domains section: the account's custom domains and reserved subdomains,
// listed and changed through the service's web API. Nothing here is stored in
// the configuration; a self-hosted configuration has no such section.
#include "modules/dashboard/domains.h"

#include <functional>

#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/rule_forms.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "platform/http/url.h"
#include "quarrytide/client.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kDomainsTitle = "Quarrytide - Domains";
constexpr std::string_view kVerifyTitle = "Quarrytide - Verify Custom Domain";
constexpr std::string_view kReserveTitle = "Quarrytide - Reserve Subdomain";
constexpr int kCustomDomains = 1;
constexpr int kSubdomains = 2;
// The prefix of the TXT record that proves a custom domain.
constexpr std::string_view kTxtPrefix = "qrytide=";
// What a subdomain's select shows when no tunnel is assigned.
constexpr std::string_view kNoTunnel = "--";

View domainRow(const quarrytide::Domain& d) {
  View row;
  row.text("DomainName", d.Name);
  row.text("DomainQuery", platform::http::queryEscape(d.Name));
  row.text("DomainID", d.ID.String());
  row.flag("DomainVerified", d.Verified);
  row.text("DomainTXT", std::string(kTxtPrefix) + d.Value);
  row.text("DomainTime", domainTime(d.Created.local()));
  row.text("DomainDate", domainDate(d.Created.local()));
  return row;
}

View subdomainRow(const quarrytide::Subdomain& s, const std::vector<quarrytide::Tunnel>& tunnels) {
  View row;
  row.text("SubFQDN", s.FQDN());
  row.text("SubID", s.ID.String());
  bool assigned = false;
  std::vector<View> options;
  for (const auto& t : tunnels) {
    const bool selected = t.ID == s.TunID;
    assigned = assigned || selected;
    View option;
    option.text("TunnelID", t.ID.String());
    option.text("TunnelHost", t.Hostname);
    option.flag("TunnelSelected", selected);
    options.push_back(std::move(option));
  }
  row.list("SubTunnels", std::move(options));
  row.flag("SubUnassigned", !assigned);
  row.text("SubTime", domainTime(s.Modified.local()));
  row.text("SubDate", domainDate(s.Modified.local()));
  return row;
}

// The text of a service call's failure, written to the error log.
template <class T>
void logFailure(const platform::Result<T>& result) {
  if (!result) trace::Error(result.error().message());
}

// A list the service hands out, fetched on a worker; a failure is logged and
// leaves the list empty.
template <class T>
Task<std::vector<T>> listed(platform::Result<std::vector<T>> (*list)()) {
  auto got = co_await platform::offload(list);
  logFailure(got);
  co_return got ? std::move(*got) : std::vector<T>{};
}

View domainsView(const Page& page) {
  View v = pageView(page);
  v.flag("DomainsCustom", page.DomainPage == kCustomDomains);
  v.flag("DomainsSub", page.DomainPage == kSubdomains);
  for (auto [field, key] : {std::pair{"domain", "DomainError"}, std::pair{"subdomain", "SubdomainError"}}) {
    std::string text = page.Error(field);
    v.flag(std::string("Has") + key, !text.empty());
    v.text(key, text);
  }
  std::vector<View> rows;
  for (const auto& d : page.CustomDomains) rows.push_back(domainRow(d));
  v.list("CustomDomains", std::move(rows));
  rows.clear();
  for (const auto& s : page.Subdomains) rows.push_back(subdomainRow(s, page.Tunnels));
  v.list("Subdomains", std::move(rows));
  rows.clear();
  for (const auto& tenant : page.TenantDomains) rows.push_back(std::move(View().text("Tenant", tenant)));
  v.list("TenantDomains", std::move(rows));
  return v;
}

// A form page of the section and where it leads.
struct FormPage {
  std::string_view view;   // the form's template
  std::string_view self;   // where a post that does not parse goes back to
  std::string_view list;   // the section's list: after a success, and for other methods
  std::string_view field;  // the field the call's failure is shown beside
};
constexpr FormPage kVerifyForm{"custom-domain", "/domains/verify", "/domains", "domain"};
constexpr FormPage kReserveForm{"reserve-subdomain", "/subdomains/reserve", "/subdomains", "subdomain"};

// The service call a posted form asks for, made from the posted values on the
// loop and run on a worker.
using FormCall = std::function<Status()>;

template <class T>
Status dropValue(platform::Result<T> result) {
  if (!result) return platform::fail(result.error());
  return platform::ok();
}

// GET shows the form; POST makes the call and goes to the list, or shows the
// form again with the call's failure beside its field; other methods go to
// the list.
Task<Status> formPage(http::ResponseWriter& w, http::Request& r, Page page, const FormPage& form,
                      FormCall (*makeCall)(const http::Request&)) {
  const std::string method = relay::upper(r.method);
  if (method == "GET") co_return co_await renderPage(w, form.view, domainsView(page));
  if (method != "POST") co_return co_await http::redirect(w, r, form.list, 302);
  if (auto parsed = co_await http::parseForm(r); !parsed) {
    trace::Error(parsed.error().message());
    co_return co_await http::redirect(w, r, form.self, 302);
  }
  FormCall call = makeCall(r);
  auto done = co_await platform::offload(std::move(call));
  if (done) co_return co_await http::redirect(w, r, form.list, 302);
  logFailure(done);
  page.SetError(form.field, done.error().message());
  co_return co_await renderPage(w, form.view, domainsView(page));
}

FormCall verifyCall(const http::Request& r) {
  quarrytide::DomainRequest request{.Domain = posted(r, "domain")};
  return [request] { return dropValue(quarrytide::VerifyCustomDomain(request)); };
}

FormCall reserveCall(const http::Request& r) {
  quarrytide::DomainRequest request{.Subdomain = posted(r, "subdomain"), .Domain = posted(r, "tenant")};
  return [request] { return dropValue(quarrytide::ReserveSubdomain(request)); };
}

}  // namespace

std::string domainTime(const platform::Time& t) { return t.format("3:04pm"); }
std::string domainDate(const platform::Time& t) { return t.format("Mon, 02 Jan 2006"); }

Task<Status> Dashboard::initQuarrytideAuth() {
  std::string key = config_ ? config_->Key : std::string();
  // Named, as every lambda with captures handed to offload here: GCC 12
  // frees a lambda temporary of a co_await expression that it never owned.
  auto signIn = [key = std::move(key)]() -> Status {
    auto check = quarrytide::AuthCheck();
    if (check && *check) return platform::ok();
    auto auth = quarrytide::Auth(key);
    if (!auth) return platform::fail(auth.error());
    return platform::ok();
  };
  auto signedIn = co_await platform::offload(std::move(signIn));
  if (signedIn) trace::Debugf("authenticated with the service at {}", quarrytide::BaseURL());
  co_return signedIn;
}

Page Dashboard::domainPage(std::string_view title, int section) const {
  Page page = framePage(title, kMenuDomains);
  page.DomainPage = section;
  page.TenantDomains = TunnelDomains;
  return page;
}

Task<Status> Dashboard::customDomains(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await serveErrorEx(w, 404, kDomainsUnmanaged);
  (void)co_await initQuarrytideAuth();
  Page page = domainPage(kDomainsTitle, kCustomDomains);
  page.CustomDomains = co_await listed(&quarrytide::ListCustomDomains);
  co_return co_await renderPage(w, "domains", domainsView(page));
}

Task<Status> Dashboard::verifyCustomDomain(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await serveErrorEx(w, 404, kDomainsUnmanaged);
  co_return co_await formPage(w, r, domainPage(kVerifyTitle, kCustomDomains), kVerifyForm, &verifyCall);
}

Task<Status> Dashboard::deleteCustomDomain(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await serveErrorEx(w, 404, kDomainsUnmanaged);
  if (relay::upper(r.method) == "GET") {
    quarrytide::DomainRequest request{.Domain = r.url.query().get("domain")};
    auto call = [request] { return quarrytide::DeleteCustomDomain(request); };
    logFailure(co_await platform::offload(std::move(call)));
  }
  co_return co_await http::redirect(w, r, "/domains", 302);
}

Task<Status> Dashboard::subdomains(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await serveErrorEx(w, 404, kSubdomainsUnmanaged);
  (void)co_await initQuarrytideAuth();
  Page page = domainPage(kDomainsTitle, kSubdomains);
  page.Subdomains = co_await listed(&quarrytide::ListSubdomains);
  page.Tunnels = co_await listed(&quarrytide::ListTunnels);
  co_return co_await renderPage(w, "domains", domainsView(page));
}

Task<Status> Dashboard::subdomainEdit(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await serveErrorEx(w, 404, kSubdomainsUnmanaged);
  if (relay::upper(r.method) == "POST") {
    if (auto parsed = co_await http::parseForm(r); !parsed) {
      trace::Error(parsed.error().message());
    } else {
      quarrytide::SubdomainEditRequest request{.SubdomainID = posted(r, "subdomain"),
                                               .TunID = posted(r, "tunnel"),
                                               .Action = relay::lower(posted(r, "action"))};
      auto call = [request] { return quarrytide::EditSubdomain(request); };
      logFailure(co_await platform::offload(std::move(call)));
    }
  }
  co_return co_await http::redirect(w, r, "/subdomains", 302);
}

Task<Status> Dashboard::subdomainReserve(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await serveErrorEx(w, 404, kSubdomainsUnmanaged);
  co_return co_await formPage(w, r, domainPage(kReserveTitle, kSubdomains), kReserveForm, &reserveCall);
}

}  // namespace qrytide::dashboard
