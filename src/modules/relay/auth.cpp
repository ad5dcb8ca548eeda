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

// The domain is the title unless the page options carry a non-empty one; the two URLs are taken
// over even when empty.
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

Task<void> writeGatePage(http::ResponseWriter& w, GatePage page, const GateView& view, int status) {
  std::string html = renderGatePage(page, view);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  (void)co_await w.write(html);
}

Task<void> writeRefusedPage(http::ResponseWriter& w, GatePage page, GateView view, platform::Clock::duration wait) {
  // Notice and Retry-After come from the same `wait`, so page and header agree.
  view.Notice = refusalText(wait);
  w.header().set("Retry-After", retryAfter(wait));
  co_await writeGatePage(w, page, view, 429);
}

// A stored hash that does not parse matches no password, and a job that fails on the worker counts
// as a mismatch too.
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

// Called while the first constructor's arguments are evaluated, so a null rule throws before the
// second constructor dereferences it.
const wirlet::HttpServiceRule& ruleOf(const HttpRule& rule, std::string_view handler) {
  if (!rule) throw std::invalid_argument(fmt::format("{}: nil rule", handler));
  return *rule;
}

AuthRedirect::AuthRedirect(HttpRule rule, platform::Clock& clock)
    : AuthRedirect(rule, gateView(ruleOf(rule, "auth-redirect")), clock) {}

// Members are initialised in the order of their declaration, whatever the order here. `hs_` takes
// the rule by move, so the members read from the rule must be declared before it.
AuthRedirect::AuthRedirect(HttpRule rule, GateView view, platform::Clock& clock)
    : Domain(rule->Domain),
      Title(std::move(view.Title)),
      SiteURL(std::move(view.SiteURL)),
      LogoURL(std::move(view.LogoURL)),
      password_(rule->Password),
      basicHttpAuth_(rule->BasicHTTPAuth),
      hs_(std::move(rule)),
      throttle_(clock),
      remembered_(clock) {}

std::shared_ptr<AuthRedirect> NewAuthRedirect(HttpRule rule, platform::Clock& clock) {
  auto h = std::make_shared<AuthRedirect>(std::move(rule), clock);
  // Read from the new object, because `rule` has been moved from by now.
  webapp::SetDomain(h->Domain);
  return h;
}

bool AuthRedirect::isSessionAuth(const webapp::SessionPtr& web) {
  if (!web) throw std::runtime_error("auth-redirect: no web session for the request");
  return web->GetString("Auth").first == "true";
}

// Runs one derivation at a time under `verifying_`. The first throttle check turns attempts away
// before they queue; a lock that cannot be had counts as refused, not as a wrong password.
Task<Attempt> AuthRedirect::verifyThrottled(std::string hash, std::string candidate, std::function<bool()> known) {
  if (throttle_.refusedFor() > platform::Clock::duration::zero()) co_return Attempt::refused;
  auto locked = co_await verifying_.lock();
  if (!locked) co_return Attempt::refused;
  // While this attempt queued, another request may have proved the same credentials; asking again
  // here saves a second derivation. It precedes the throttle check, so known credentials pass even
  // when the gate has closed.
  if (known && known()) co_return Attempt::right;
  // Attempts that queued before the gate closed are refused as well.
  if (throttle_.refusedFor() > platform::Clock::duration::zero()) co_return Attempt::refused;
  ++derivations_;
  const bool ok = co_await verifyHash(std::move(hash), std::move(candidate));
  // Recorded with the lock still held, so the next attempt in the queue already sees the result.
  if (ok) {
    throttle_.succeeded();
  } else {
    throttle_.failed();
  }
  co_return ok ? Attempt::right : Attempt::wrong;
}

Task<Attempt> AuthRedirect::checkBasicAuthLogin(std::string authorization, std::string user, std::string password) {
  Attempt a = Attempt::wrong;
  // A header proved earlier passes without a derivation and without the throttle, so other
  // clients' failures do not shut out its owner.
  if (remembered_.contains(authorization)) {
    a = Attempt::right;
  } else if (!basicHttpAuth_.empty()) {
    // Named: g++ 12 destroys a capturing temporary inside co_await twice.
    std::function<bool()> known = [this, &authorization] { return remembered_.contains(authorization); };
    std::string candidate = fmt::format("{}:{}", user, password);
    // `known` refers to this coroutine's own `authorization`, which stays alive because the call
    // is awaited here. The stored hash covers user and password as one text, "user:password".
    a = co_await verifyThrottled(basicHttpAuth_, std::move(candidate), std::move(known));
    if (a == Attempt::right) remembered_.add(authorization);
  }
  if (a == Attempt::wrong) trace::Warnf("failed HTTP basic-auth for domain '{}'", Domain);
  co_return a;
}

Task<Attempt> AuthRedirect::checkLogin(webapp::SessionPtr& web, http::ResponseWriter& w, http::Request& r) {
  // A form that cannot be parsed is wrong without counting against the throttle; a missing
  // password is tried as an empty one and does count.
  if (!co_await http::parseForm(r)) co_return Attempt::wrong;
  std::string candidate = r.postForm ? r.postForm->get("password") : std::string();
  const Attempt a = co_await verifyThrottled(password_, std::move(candidate));
  if (a == Attempt::wrong) trace::Warnf("failed authorization for domain '{}'", Domain);
  if (a != Attempt::right) co_return a;
  if (!web) throw std::runtime_error("auth-redirect: no web session for the request");
  // SignIn returns the session to use from here on. "Auth" must be set on that one, and the
  // caller's `web` is replaced through the reference.
  web = webapp::SignIn(web, &w, &r);
  web->Set("Auth", std::string("true"));
  co_return a;
}

Task<Served> AuthRedirect::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  auto web = webapp::StartSession(w.get(), r.get());
  Attempt basic = Attempt::wrong;
  // A basic header decides alone, whatever the web session holds.
  const std::string authorization(r->header.get("Authorization"));
  if (lower(authorization).starts_with("basic")) {
    // A header that yields no credentials leaves the attempt wrong; it does not fall back to the
    // web session.
    if (auto credentials = r->basicAuth()) {
      basic = co_await checkBasicAuthLogin(authorization, credentials->first, credentials->second);
    }
  } else if (isSessionAuth(web)) {
    basic = Attempt::right;
  }
  if (basic == Attempt::right) co_return Served{ResponseContinue, w, r};

  // A rule with basic credentials answers with 401 and never reaches the sign-in form below.
  if (!basicHttpAuth_.empty()) {
    w->header().set("WWW-Authenticate", fmt::format("Basic realm=\"{}\" , charset=\"UTF-8\"", Domain));
    if (basic == Attempt::refused) {
      // Read again here, as verifyThrottled reports only that it refused, not for how long. All
      // headers must be set before writeHeader.
      const auto wait = throttle_.refusedFor();
      w->header().set("Retry-After", retryAfter(wait));
      w->header().set("Content-Type", "text/plain; charset=utf-8");
      w->writeHeader(401);
      // Named: g++ 12 may destroy a temporary inside co_await twice.
      const std::string text = refusalText(wait) + "\n";
      (void)co_await w->write(text);
    } else {
      w->writeHeader(401);
    }
    co_return Served{ResponseSent, w, r};
  }
  // Named, as above.
  const GateView view{Title, SiteURL, LogoURL, {}, {}};
  // Path and method are compared without regard to case, so "/Auth" signs in as well.
  if (lower(r->url.path) == "/auth" && upper(r->method) == "POST") {
    const Attempt a = co_await checkLogin(web, *w, *r);
    if (a == Attempt::right) {
      trace::Infof("[auth-redirect] {}: authentication success", r->remoteAddr);
      (void)co_await http::redirect(*w, *r, "/", 302);
      co_return Served{ResponseSent, w, r};
    }
    trace::Warnf("[auth-redirect] {}: authentication failed", r->remoteAddr);
    if (a == Attempt::refused) {
      co_await writeRefusedPage(*w, GatePage::signIn, view, throttle_.refusedFor());
      co_return Served{ResponseSent, w, r};
    }
  }
  // Reached by a wrong password and by any other request not signed in; both get the form with the
  // default status.
  co_await writeGatePage(*w, GatePage::signIn, view);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
