// AuthRedirect: the password gate, and what both gates share (page values,
// page replies, hash checks off the loop).
#include <fmt/format.h>

#include <stdexcept>

#include "modules/relay/gate_impl.h"
#include "modules/relay/gates.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "vemo/password/password.h"

namespace qrytide::relay {

namespace webapp = vemo::webapp;

GateView gateView(const wirlet::HttpServiceRule& rule) {
  GateView v;
  v.Title = rule.Domain;
  if (rule.AuthPageOpts) {
    if (!rule.AuthPageOpts->Title.empty()) v.Title = rule.AuthPageOpts->Title;
    v.SiteURL = rule.AuthPageOpts->SiteURL;
    v.LogoURL = rule.AuthPageOpts->LogoURL;
  }
  return v;
}

Task<void> writeGatePage(http::ResponseWriter& w, GatePage page, const GateView& view) {
  std::string html = renderGatePage(page, view);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)co_await w.write(html);
}

Task<bool> verifyHash(std::string hashText, std::string candidate) {
  auto parsed = vemo::password::Parse(hashText);
  if (!parsed) co_return false;
  // Each derivation takes milliseconds on small devices: off the loop. The
  // job is named: g++ 12 destroys a capturing temporary inside co_await twice.
  auto job = [p = std::move(*parsed), candidate = std::move(candidate)] {
    return vemo::password::Verify(candidate, p.salt, p.key, p.iterations);
  };
  auto ok = co_await platform::offload(std::move(job));
  co_return ok && *ok;
}

const wirlet::HttpServiceRule& ruleOf(const HttpRule& rule, std::string_view handler) {
  if (!rule) throw std::invalid_argument(fmt::format("{}: nil rule", handler));
  return *rule;
}

AuthRedirect::AuthRedirect(HttpRule rule) : AuthRedirect(rule, gateView(ruleOf(rule, "auth-redirect"))) {}

AuthRedirect::AuthRedirect(HttpRule rule, GateView view)
    : Domain(rule->Domain),
      Title(std::move(view.Title)),
      SiteURL(std::move(view.SiteURL)),
      LogoURL(std::move(view.LogoURL)),
      password_(rule->Password),
      basicHttpAuth_(rule->BasicHTTPAuth),
      hs_(std::move(rule)) {}

std::shared_ptr<AuthRedirect> NewAuthRedirect(HttpRule rule) {
  auto h = std::make_shared<AuthRedirect>(std::move(rule));
  webapp::SetDomain(h->Domain);
  return h;
}

bool AuthRedirect::isSessionAuth(const webapp::SessionPtr& web) {
  if (!web) throw std::runtime_error("auth-redirect: no web session for the request");
  return web->GetString("Auth").first == "true";
}

Task<bool> AuthRedirect::checkBasicAuthLogin(std::string user, std::string password) const {
  bool ok = co_await verifyHash(basicHttpAuth_, fmt::format("{}:{}", user, password));
  if (!ok) trace::Warnf("failed HTTP basic-auth for domain '{}'", Domain);
  co_return ok;
}

Task<bool> AuthRedirect::checkLogin(webapp::SessionPtr& web, http::ResponseWriter& w, http::Request& r) const {
  if (!co_await http::parseForm(r)) co_return false;
  std::string candidate = r.postForm ? r.postForm->get("password") : std::string();
  if (!co_await verifyHash(password_, std::move(candidate))) {
    trace::Warnf("failed authorization for domain '{}'", Domain);
    co_return false;
  }
  if (!web) throw std::runtime_error("auth-redirect: no web session for the request");
  web = webapp::SignIn(web, &w, &r);
  web->Set("Auth", std::string("true"));
  co_return true;
}

Task<Served> AuthRedirect::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  auto web = webapp::StartSession(w.get(), r.get());
  bool authenticated = false;
  // A basic header decides alone, whatever the web session holds.
  if (lower(r->header.get("Authorization")).starts_with("basic")) {
    if (auto credentials = r->basicAuth()) {
      authenticated = co_await checkBasicAuthLogin(credentials->first, credentials->second);
    }
  } else {
    authenticated = isSessionAuth(web);
  }
  if (authenticated) co_return Served{ResponseContinue, w, r};

  if (!basicHttpAuth_.empty()) {
    w->header().set("WWW-Authenticate", fmt::format("Basic realm=\"{}\" , charset=\"UTF-8\"", Domain));
    w->writeHeader(401);
    co_return Served{ResponseSent, w, r};
  }
  if (lower(r->url.path) == "/auth" && upper(r->method) == "POST") {
    if (co_await checkLogin(web, *w, *r)) {
      trace::Infof("[auth-redirect] {}: authentication success", r->remoteAddr);
      (void)co_await http::redirect(*w, *r, "/", 302);
      co_return Served{ResponseSent, w, r};
    }
    trace::Warnf("[auth-redirect] {}: authentication failed", r->remoteAddr);
  }
  // Named, as above.
  const GateView view{Title, SiteURL, LogoURL, {}};
  co_await writeGatePage(*w, GatePage::signIn, view);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
