// The HTTP rule editor's pages: create, edit and delete one rule. A change is
// saved first, then, while the tunnel runs, the edge server drops and makes
// the rule's relays; the rule's local flows follow whatever the tunnel's
// state, so a rule saved while it is stopped is served once it starts.
#include "modules/api/certs.h"
#include "modules/api/rules.h"
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/http_editor.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/rule_forms.h"
#include "modules/policy/policy.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "platform/unicode.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kEditTemplate = "http-edit";
// The path after this prefix names the domain to edit.
constexpr std::string_view kUpdatePrefix = "/tunnel/http/update/";
constexpr std::string_view kNotAuthorized = "method for request not authorized";
constexpr std::string_view kDomainNotFound = "domain not found in configuration";
constexpr std::string_view kPolicyRefusal = "changes violate policy";

// The fields whose messages the page shows beside them.
constexpr std::string_view kNoticeFields[] = {
    "domain",         "upstreamURL",        "destination",       "certificate",       "letsEncrypt",
    "password",       "siteURL",            "oidc_client_id",    "oidc_client_secret", "oidc_provider_url",
    "oidc_redirect_url", "oidc_login_url",  "oidc_callback_url", "digestUser",        "digestPassword",
};

// The page only borrows the configuration, which must outlive it. Http stays null here, so the
// form is blank unless the caller sets a rule.
Page editPage(const Configuration* config, bool update) {
  Page page;
  page.Title = update ? "Edit HTTP Rule" : "Create HTTP Rule";
  page.ActivePage = kMenuTunnel;
  page.Config = config;
  page.UpdateTraffic = update;
  return page;
}

// The stored rule whose domain is exactly this one, or none.
HttpRule storedRule(const Configuration* config, std::string_view domain) {
  // The comparison is case-sensitive, so postHttpRule lower-cases the posted domain before asking,
  // just as the form does before storing it. No configuration counts as no rule.
  if (!config) return nullptr;
  for (const auto& rule : config->Https) {
    if (rule && rule->Domain == domain) return rule;
  }
  return nullptr;
}

// An unset port is stored as 0 and shown as an empty field.
std::string portText(int port) { return port != 0 ? std::to_string(port) : std::string(); }

View editView(const Page& page) {
  // Stands in for a missing rule, so that the create page goes through the same code as an edit.
  // It is static because the reference below outlives this statement.
  static const wirlet::HttpServiceRule kEmpty;
  const wirlet::HttpServiceRule& rule = page.Http ? *page.Http : kEmpty;
  View v = pageView(page);
  v.flag("UpdateTraffic", page.UpdateTraffic);
  for (auto field : kNoticeFields) v.optionalText("Error_" + std::string(field), page.Error(field));

  v.text("EditDomain", rule.Domain);
  const bool url = !rule.UpstreamURL.empty();
  // Exactly one of the three upstream flags is set. A URL wins, then any port or destination, and
  // hello is what remains: a rule with only TLS 443 opens as manual.
  const bool manual = !url && (rule.TLS != 0 || !rule.Destination.empty() || rule.Port != 0);
  v.flag("UpstreamIsURL", url).flag("UpstreamIsManual", manual).flag("UpstreamIsHello", !url && !manual);
  v.text("EditUpstreamURL", rule.UpstreamURL).flag("EditInsecureUpstream", rule.InsecureUpstream);
  v.text("EditDestination", rule.Destination).text("EditHTTPPort", portText(rule.Port));
  v.text("EditTLSPort", portText(rule.TLS)).text("EditWebRoot", rule.WebRoot);
  v.flag("EditInspect", rule.Inspect).flag("EditRedirect", rule.Redirect).text("EditRewriteHost", rule.RewriteHost);

  // Again one flag of three: Let's Encrypt first, then a stored certificate, and otherwise the
  // server's own.
  const bool custom = !rule.UseLetsEnc && !rule.CA.empty();
  v.flag("TLSLetsEncrypt", rule.UseLetsEnc).flag("TLSCustom", custom).flag("TLSServer", !rule.UseLetsEnc && !custom);

  // A rule with a password shows as password even if it also has OpenID settings, so one method at
  // most is selected.
  const bool password = !rule.Password.empty();
  const bool openid = !password && rule.OIDC.has_value();
  v.flag("AuthPassword", password).flag("AuthOpenID", openid).flag("AuthNone", !password && !openid);
  v.flag("HasPassword", password).flag("EditTwoFactor", rule.Requires2FA);
  const wirlet::AuthPageOptions opts = rule.AuthPageOpts.value_or(wirlet::AuthPageOptions{});
  v.text("EditSiteTitle", opts.Title).text("EditSiteURL", opts.SiteURL).text("EditSiteLogoURL", opts.LogoURL);
  // The client secret is never written into the page.
  const wirlet::OpenIDConnect oidc = rule.OIDC.value_or(wirlet::OpenIDConnect{});
  v.text("OIDCClientID", oidc.ClientID).text("OIDCProviderURL", oidc.ProviderURL);
  v.text("OIDCRedirectURL", oidc.RedirectURL).text("OIDCLoginURL", oidc.LoginURL);
  v.text("OIDCCallbackURL", oidc.CallbackURL).flag("HasSecret", !oidc.ClientSecret.empty());
  v.flag("HasBasicAuth", !rule.BasicHTTPAuth.empty());
  firewallRows(v, page);
  return v;
}

// The field a policy refusal of the rule belongs to, or none when the
// destination policy accepts it (as the management API tests a rule).
std::optional<std::string_view> policyRefusal(const wirlet::HttpServiceRule& rule) {
  // When the whole rule is refused, a copy without its upstream URL is tested. If the copy passes,
  // the URL was the cause and gets the message; if it is refused too, the message goes to the
  // destination.
  const auto& policy = policy::DefaultPolicy();
  if (api::verifyPolicy(policy, {rule}, {})) return std::nullopt;
  auto destination = rule;
  destination.UpstreamURL.clear();
  return api::verifyPolicy(policy, {destination}, {}) ? "upstreamURL" : "destination";
}

Task<Status> renderEdit(http::ResponseWriter& w, const Page& page) {
  // The view lives in this coroutine's frame and so lasts until renderPage has finished with it.
  const View view = editView(page);
  co_return co_await renderPage(w, kEditTemplate, view);
}

}  // namespace

Task<Status> Dashboard::createHttp(http::ResponseWriter& w, http::Request& r) {
  const std::string method = relay::upper(r.method);
  // renderEdit takes the page by reference. The temporary lives until the whole awaited expression
  // ends, so it may be passed directly.
  if (method == "GET") co_return co_await renderEdit(w, editPage(config_, false));
  if (method != "POST") co_return co_await serveError(w, 400);
  co_return co_await postHttpRule(w, r, false);
}

Task<Status> Dashboard::updateHttp(http::ResponseWriter& w, http::Request& r) {
  const std::string method = relay::upper(r.method);
  trace::Debug("updateHttp(" + method + "): " + r.url.path);
  if (method == "POST") co_return co_await postHttpRule(w, r, true);
  if (method != "GET") {
    trace::Error(kNotAuthorized);
    co_return co_await serveError(w, 400);
  }
  auto parts = params(kUpdatePrefix, r.url.path);
  // An address without a domain leads back to the home page, while a domain that has no rule is
  // answered with 404.
  if (!parts || parts->empty()) co_return co_await http::redirect(w, r, "/", 302);
  HttpRule stored = storedRule(config_, parts->front());
  if (!stored) co_return co_await serveErrorEx(w, 404, kDomainNotFound);
  Page page = editPage(config_, true);
  // The page shares the stored rule, so its values can be read while the page is written.
  page.Http = stored;
  co_return co_await renderEdit(w, page);
}

Task<Status> Dashboard::postHttpRule(http::ResponseWriter& w, http::Request& r, bool update) {
  auto self = shared_from_this();
  // Has to come before anything reads the form: both the lookup of the stored rule and
  // httpEditForm take their fields from the parsed request.
  if (auto st = co_await http::parseMultipartForm(r, kMaxFormMemory); !st) co_return co_await failPage(w, 400, st.error());
  // The rule's turn among the rule changes, the API's included: from reading
  // the stored rule to the relays, nothing else edits or saves the rules.
  auto turn = co_await APIResolver->RuleChanges().lock();
  // The turn is held in this local until the handler returns, so every early return below gives it
  // up too.
  if (!turn) co_return platform::fail(turn.error());

  // Looked up for a create as well, but given to the form only for an update, so a new rule never
  // inherits stored secrets. This local also keeps the rule alive while the form points to it.
  const HttpRule stored = storedRule(config_, platform::unicode::toLower(r.form->get("domain")));
  httpEditForm form(r, update ? stored.get() : nullptr);
  if (auto st = co_await form.init(); !st) co_return co_await failPage(w, 400, st.error());
  bool valid = form.validate();
  if (valid) {
    // The policy is asked only about a rule that passed the form's own checks, and its refusal is
    // shown like any other field message.
    if (auto field = policyRefusal(form.https)) {
      form.Errors[std::string(*field)] = kPolicyRefusal;
      valid = false;
    }
  }
  auto& rule = form.https;
  if (valid && !rule.UseLetsEnc && !rule.CA.empty() && !rule.PrivateKey.empty()) {
    // The pair is stored beside the configuration and the rule names the
    // files: the relay requests never carry the key.
    auto job = [dir = config_ ? config_->DirPath : std::string(), domain = rule.Domain, ca = rule.CA,
                key = rule.PrivateKey] { return api::importCustomCerts(dir, domain, ca, key); };
    // The job owns copies of its inputs and works on a worker, as it writes files. On success the
    // rule's two fields change from base64 contents to file paths.
    auto paths = co_await platform::offload(std::move(job));
    if (paths) {
      rule.CA = paths->ca;
      rule.PrivateKey = paths->key;
    } else {
      // A failed import is treated like a bad field: the form is shown again and nothing is saved.
      form.Errors["certificate"] = paths.error().message();
      valid = false;
    }
  }
  if (!valid) {
    Page page = editPage(config_, update);
    page.Errors.emplace(form.Errors.begin(), form.Errors.end());
    // The fields show the stored rule, not the posted values; with no rule for that domain the
    // form is blank.
    page.Http = stored;
    co_return co_await renderEdit(w, page);
  }
  if (update) trace::Debug("HTTP rule inputs are valid");
  if (!config_) {
    co_return co_await failPage(w, 500, platform::Error("http rule not updated in configuration"));
  }
  // The rule is moved from here, so later steps must use made. It is const because the
  // configuration, the relays and the local flows all work from it.
  auto made = std::make_shared<const wirlet::HttpServiceRule>(std::move(rule));
  if (update) {
    if (!config_->UpdateHttpRule(made)) trace::Error("http rule not updated in configuration");
  } else {
    config_->SetHttpRule(made);
  }
  // A failed save ends the request before the edge server or the local flows hear of the change.
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  if (Tun && Tun->IsStarted()) {
    // The flag tells relayRule whether the rule is going away: false here, true in deleteHttp.
    if (auto st = co_await relayRule(*APIResolver, false, *made); !st) co_return co_await failPage(w, 500, st.error());
  }
  if (TunResolver) {
    // The routing layer logs its own failures.
    if (update) {
      (void)co_await TunResolver->UpdateHttp(made);
    } else {
      (void)co_await TunResolver->AcceptHttp(made);
    }
  }
  if (update) trace::Debug("Traffic rule added");
  co_return co_await http::redirect(w, r, "/", 302);
}

Task<Status> Dashboard::deleteHttp(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (relay::upper(r.method) != "POST") {
    trace::Error(kNotAuthorized);
    co_return co_await serveError(w, 400);
  }
  if (auto st = co_await http::parseForm(r); !st) co_return co_await failPage(w, 400, st.error());
  const std::string domain = r.postForm ? r.postForm->get("domain") : std::string();
  // A missing domain, like an unknown one below, simply leads home, so posting the same deletion
  // twice is no error.
  if (domain.empty()) co_return co_await http::redirect(w, r, "/", 302);
  auto turn = co_await APIResolver->RuleChanges().lock();
  if (!turn) co_return platform::fail(turn.error());
  // Looked up only once the turn is held, so no other change can replace the rule between the
  // lookup and its removal.
  const HttpRule stored = storedRule(config_, domain);
  if (!stored) co_return co_await http::redirect(w, r, "/", 302);

  // The configuration exists here, since storedRule finds nothing without one. The list is copied
  // before the removal because more than one rule may go, and the copy is what shows which.
  const std::vector<HttpRule> before = config_->Https;
  if (!config_->RemoveHttpRule(stored)) trace::Error("http rule not removed from configuration");
  if (auto st = co_await saveConfig(); !st) co_return co_await failPage(w, 500, st.error());
  if (Tun && Tun->IsStarted()) {
    if (auto st = co_await relayRule(*APIResolver, true, *stored); !st) co_return co_await failPage(w, 500, st.error());
  }
  // Every rule that went (the domain in any case) stops being served.
  if (TunResolver) {
    for (const auto& gone : before) {
      // A rule in the old list but not in the new one has gone. With A, B and C before and only B
      // after, A and C stop being served.
      if (gone && std::ranges::find(config_->Https, gone) == config_->Https.end()) (void)TunResolver->RemoveHttp(gone);
    }
  }
  co_return co_await http::redirect(w, r, "/", 302);
}

}  // namespace qrytide::dashboard
