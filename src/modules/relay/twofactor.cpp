// TwoFactorRedirect: the passcode gate and its enrolment.
#include <fmt/format.h>

#include <stdexcept>

#include "modules/relay/gate_impl.h"
#include "modules/relay/gates.h"
#include "modules/relay/qr.h"
#include "modules/relay/text.h"
#include "modules/relay/totp.h"
#include "modules/trace/trace.h"
#include "platform/base64.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"

namespace qrytide::relay {

namespace webapp = vemo::webapp;

namespace {

constexpr std::string_view kOTPPath = "/two-factor/otp";
constexpr std::string_view kSetupPath = "/two-factor/setup";

TwoFactorRedirect::Options withDefaults(TwoFactorRedirect::Options o) {
  // Two time sources are kept apart: passcodes need the wall clock that authenticators share,
  // while lockouts run on the steady clock, which a change of the system time does not move.
  if (!o.config) o.config = &DefaultConfig();
  if (!o.now) o.now = [] { return std::chrono::system_clock::now(); };
  if (!o.clock) o.clock = &platform::steadyClock();
  return o;
}

// The first value of the field with surrounding blanks removed.
std::string trimmedValue(const std::optional<http::Values>& values, std::string_view key) {
  // Without a parsed form the value is empty, which no passcode check accepts.
  if (!values) return {};
  return std::string(http::trimBlanks(values->get(key)));
}

}  // namespace

// The rule is passed on as a copy, not moved: arguments are evaluated in no fixed order, and a
// move could empty it before ruleOf reads it.
TwoFactorRedirect::TwoFactorRedirect(HttpRule rule, Options options)
    : TwoFactorRedirect(rule, gateView(ruleOf(rule, "twofactor-redirect")), std::move(options)) {}

// Members are initialised in the order the class declares them, so domain_ and otp_ must stay
// declared before hs_, which takes the rule away, and options_ before throttle_, which needs the
// clock filled in by withDefaults.
TwoFactorRedirect::TwoFactorRedirect(HttpRule rule, GateView view, Options options)
    : Title(std::move(view.Title)),
      SiteURL(std::move(view.SiteURL)),
      LogoURL(std::move(view.LogoURL)),
      domain_(rule->Domain),
      otp_(rule->OTP),
      hs_(std::move(rule)),
      options_(withDefaults(std::move(options))),
      throttle_(*options_.clock) {}

std::shared_ptr<TwoFactorRedirect> NewTwoFactorRedirect(HttpRule rule, TwoFactorRedirect::Options options) {
  auto h = std::make_shared<TwoFactorRedirect>(std::move(rule), std::move(options));
  webapp::SetDomain(h->domain());
  return h;
}

// Rounding down keeps a passcode step from starting a fraction of a second early.
std::chrono::sys_seconds TwoFactorRedirect::now() const { return std::chrono::floor<std::chrono::seconds>(options_.now()); }

bool TwoFactorRedirect::isAuth2FA(const webapp::SessionPtr& web) {
  if (!web) throw std::runtime_error("twofactor-redirect: no web session for the request");
  // Must match the exact text that validateOTP and serveAuthSetup store after a right passcode.
  return web->GetString("Auth2FA").first == "true";
}

Task<Served> TwoFactorRedirect::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  auto web = webapp::StartSession(w.get(), r.get());
  // Tested before the path, so once signed in even the gate's own two paths go on to the next
  // handler.
  if (isAuth2FA(web)) co_return Served{ResponseContinue, w, r};
  // Both paths must match exactly. A favicon request gets status 404 rather than a redirect to a
  // passcode page, and everything else is sent to enrolment or to the passcode page, depending on
  // whether a secret exists.
  const std::string& path = r->url.path;
  if (path == kOTPPath) {
    co_await serveAuth(web, *w, *r);
  } else if (path == kSetupPath) {
    co_await serveAuthSetup(web, *w, *r);
  } else if (path.find("favicon") != std::string::npos) {
    (void)co_await http::redirect(*w, *r, "/", 404);
  } else {
    (void)co_await http::redirect(*w, *r, otp_.empty() ? kSetupPath : kOTPPath, 302);
  }
  co_return Served{ResponseSent, w, r};
}

Task<void> TwoFactorRedirect::serveAuth(const webapp::SessionPtr& web, http::ResponseWriter& w, http::Request& r) {
  const std::string method = upper(r.method);
  const GateView view{Title, SiteURL, LogoURL, {}, {}};
  if (method == "GET") {
    if (otp_.empty()) {
      (void)co_await http::redirect(w, r, kSetupPath, 302);
    } else {
      co_await writeGatePage(w, GatePage::passcode, view);
    }
  } else if (method == "POST") {
    // A right attempt has already been answered with a redirect inside validateOTP; the other two
    // results leave the reply to be written here.
    const Attempt a = co_await validateOTP(web, w, r);
    if (a == Attempt::wrong) co_await writeGatePage(w, GatePage::passcode, view);
    if (a == Attempt::refused) co_await writeRefusedPage(w, GatePage::passcode, view, throttle_.refusedFor());
  } else {
    (void)co_await http::redirect(w, r, kOTPPath, 404);
  }
}

Task<Attempt> TwoFactorRedirect::validateOTP(webapp::SessionPtr web, http::ResponseWriter& w, http::Request& r) {
  // Asked before the form is read, so a closed gate spends no work on the body.
  if (throttle_.refusedFor() > platform::Clock::duration::zero()) co_return Attempt::refused;
  if (!co_await http::parseForm(r)) co_return Attempt::wrong;
  // Checked again: other attempts may have closed the gate while this form
  // was read.
  if (throttle_.refusedFor() > platform::Clock::duration::zero()) co_return Attempt::refused;
  const std::string passcode = trimmedValue(r.postForm, "otp");
  // Read after the form: an enrolment may have finished meanwhile.
  const std::string secret = otp_;
  // With no secret enrolled there is nothing to guess, so this does not count towards the lockout;
  // neither does a form that fails to parse.
  if (secret.empty()) co_return Attempt::wrong;
  // No co_await may come between the second refusedFor check and this count: on the loop the two
  // then run as one step, and parallel attempts cannot all pass the check before the first failure
  // is recorded.
  if (!totp::validate(passcode, secret, now())) {
    throttle_.failed();
    co_return Attempt::wrong;
  }
  throttle_.succeeded();
  // The flag must go into the session that SignIn returns, and both steps come before the redirect
  // sends the reply.
  web = webapp::SignIn(web, &w, &r);
  web->Set("Auth2FA", std::string("true"));
  (void)co_await http::redirect(w, r, "/", 302);
  trace::Info("otp validated, setting auth in session");
  co_return Attempt::right;
}

Task<void> TwoFactorRedirect::serveAuthSetup(webapp::SessionPtr web, http::ResponseWriter& w,
                                             http::Request& r) {
  trace::Debug("inside serveAuthSetup() function");
  // Enrolment is open only while no secret exists; otherwise a visitor without the passcode could
  // replace it.
  if (!otp_.empty()) {
    (void)co_await http::redirect(w, r, kOTPPath, 302);
    co_return;
  }
  const std::string method = upper(r.method);
  if (method == "GET") {
    trace::Debug("serve auth setup GET method");
    // Each GET makes a new key and overwrites the one pending in the session, so only the QR code
    // shown last can be confirmed. The rule itself is untouched until the POST proves that the
    // authenticator has the key.
    auto key = totp::generate(kOTPIssuer, domain_);
    if (!key) {
      trace::Error(key.error());
      w.writeHeader(500);
      co_return;
    }
    std::string png;
    if (auto image = qrPNG(key->url, kQRSize)) {
      png = std::move(*image);
    } else {
      // Not fatal: the page is still written, with an empty image.
      trace::Error(image.error());
    }
    // Encoded first, because the next line moves the image into the session.
    std::string qr = platform::base64Encode(png);
    web->Set("otpSetupQR", std::move(png));
    web->Set("otpSetupKey", std::move(*key));
    const GateView view{Title, SiteURL, LogoURL, std::move(qr), {}};
    co_await writeGatePage(w, GatePage::setup, view);
    co_return;
  }
  if (method != "POST") {
    trace::Debug("serve auth setup invalid method");
    (void)co_await http::redirect(w, r, "/", 404);
    co_return;
  }

  trace::Debug("serve auth setup POST method");
  if (auto st = co_await http::parseForm(r); !st) {
    trace::Error(st.error());
    (void)co_await http::redirect(w, r, kSetupPath, 302);
    co_return;
  }
  auto stored = web->Get("otpSetupKey");
  // The pointer form yields null when the session holds no key or another type. It points into the
  // local copy, so erasing the session's entry later leaves it valid.
  const auto* key = std::any_cast<totp::Key>(&stored);
  if (!key) {
    trace::Error("OTP key expected not found in session");
    (void)co_await http::redirect(w, r, kSetupPath, 302);
    co_return;
  }
  const std::string passcode = trimmedValue(r.form, "otp");
  trace::Debug("otp key in session is non-nil, will try to validate with input");
  // Checked against the pending key from the session, since otp_ is still empty at this stage.
  if (!totp::validate(passcode, key->secret, now())) {
    trace::Warn("could not validate the passcode from the user, make them try again...");
    (void)co_await http::redirect(w, r, kSetupPath, 302);
    co_return;
  }
  trace::Debug("validated setup passcode");
  // Another visitor may have enrolled while this form was read: that secret
  // stays, or the authenticator that scanned it would never work.
  if (!otp_.empty()) {
    (void)co_await http::redirect(w, r, kOTPPath, 302);
    co_return;
  }
  const std::string secret = key->secret;
  // The pending key has done its work, and the secret should not linger in the session.
  web->Erase("otpSetupQR");
  web->Erase("otpSetupKey");
  web = webapp::SignIn(web, &w, &r);
  web->Set("Auth2FA", std::string("true"));
  // Nothing is awaited between the last check of otp_ and this call, so two enrolments finishing
  // together cannot both get through.
  setOTP(secret);
  (void)co_await http::redirect(w, r, "/", 302);
  // The visitor is answered before the disk is written. The secret is passed by reference and
  // lives in this coroutine's frame, which lasts until the write is done.
  co_await storeSecret(secret);
}

Task<void> TwoFactorRedirect::storeSecret(const std::string& secret) {
  Configuration& config = *options_.config;
  // The configuration's rule may have been edited since this chain was built:
  // the secret joins that rule rather than writing the chain's old copy back.
  HttpRule current = config.GetHttpRule(lower(domain_));
  // A copy is edited because rules are shared by pointer and others may be reading the current
  // one. If the configuration no longer has the rule, the chain's own is the base.
  auto updated = std::make_shared<wirlet::HttpServiceRule>(current ? *current : *hs_);
  updated->OTP = secret;
  hs_ = updated;
  config.SetHttpRule(updated);
  // Named: g++ 12 destroys a capturing temporary inside co_await twice.
  auto job = [snapshot = config.Snapshot()] { return snapshot.Write(); };
  // The snapshot was taken when the job was built, so the worker writes that state and never
  // touches the live configuration.
  auto st = co_await platform::offload(std::move(job));
  // A failed write is only logged: the configuration in memory keeps the new secret.
  if (!st) trace::Error(st.error());
}

}  // namespace qrytide::relay
