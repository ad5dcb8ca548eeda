// The relay's sign-in gates: a password (a sign-in form remembered in the
// visitor's web session, or HTTP basic authentication on every request) and,
// behind it, a time-based one-time passcode enrolled by the first visitor.
//
//   chain.Add(NewAuthRedirect(rule));       // rule has "password" or "basicHttpAuth"
//   chain.Add(NewTwoFactorRedirect(rule));  // rule has "requires2FA" and "password"
//
// Both register the rule's domain for web sessions; a request for another
// Host has no web session and is answered with 500 (unless it carries basic
// credentials for the password gate). Everything here lives on the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modules/relay/pages.h"
#include "modules/relay/relay.h"
#include "modules/relay/throttle.h"
#include "platform/sync.h"
#include "qrytide/config.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {

// The page values of a rule: its "authPageOpts" title (else its domain), site
// and logo addresses.
GateView gateView(const wirlet::HttpServiceRule& rule);

// Wrong passwords (form or basic) and passcodes are throttled per gate: see
// Throttle. A refused form attempt gets the gate's page with status 429 and
// a notice, a refused basic one 401 with the notice as its body; both carry
// Retry-After.
class AuthRedirect final : public Handler {
 public:
  // `clock` times the throttle and the remembered credentials.
  explicit AuthRedirect(HttpRule rule, platform::Clock& clock = platform::steadyClock());
  std::string_view Name() const override { return "auth-redirect"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;

  // The "user:password" pair of the Authorization value against the rule's
  // "basicHttpAuth" hash; a mismatch (or a hash that does not parse) is
  // logged. A value verified lately passes without a derivation.
  Task<Attempt> checkBasicAuthLogin(std::string authorization, std::string user, std::string password);
  // The posted "password" against the rule's "password" hash; success signs
  // the visitor in: web becomes a new, signed-in session.
  Task<Attempt> checkLogin(vemo::webapp::SessionPtr& web, http::ResponseWriter& w, http::Request& r);
  // Password checks run so far (each a derivation on the worker pool).
  std::size_t derivations() const { return derivations_; }
  // Throws when there is no web session.
  static bool isSessionAuth(const vemo::webapp::SessionPtr& web);

  const std::string Domain;
  const std::string Title;
  const std::string SiteURL;
  const std::string LogoURL;

 private:
  AuthRedirect(HttpRule rule, GateView view, platform::Clock& clock);
  // One check at a time for the gate, so a flood of wrong credentials waits
  // here rather than filling the worker pool, and the throttle sees each
  // outcome before the next check. `known` is asked again once the turn has
  // come: what another request verified meanwhile needs no derivation.
  Task<Attempt> verifyThrottled(std::string hash, std::string candidate, std::function<bool()> known = {});

  std::string password_;
  std::string basicHttpAuth_;
  HttpRule hs_;
  Throttle throttle_;
  RememberedCredentials remembered_;
  platform::Mutex verifying_;
  std::size_t derivations_ = 0;
};

std::shared_ptr<AuthRedirect> NewAuthRedirect(HttpRule rule, platform::Clock& clock = platform::steadyClock());

class TwoFactorRedirect final : public Handler {
 public:
  struct Options {
    // Where an enrolled secret is stored and saved; DefaultConfig() when null.
    Configuration* config = nullptr;
    // The passcodes' clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // The throttle's clock; steadyClock() when null.
    platform::Clock* clock = nullptr;
  };

  TwoFactorRedirect(HttpRule rule, Options options);
  std::string_view Name() const override { return "twofactor-redirect"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;

  // The enrolled Base32 secret; empty while none is.
  const std::string& getOTP() const { return otp_; }
  void setOTP(std::string secret) { otp_ = std::move(secret); }
  // Throws when there is no web session.
  static bool isAuth2FA(const vemo::webapp::SessionPtr& web);

  const std::string& domain() const { return domain_; }

  const std::string Title;
  const std::string SiteURL;
  const std::string LogoURL;

 private:
  TwoFactorRedirect(HttpRule rule, GateView view, Options options);
  Task<void> serveAuth(const vemo::webapp::SessionPtr& web, http::ResponseWriter& w, http::Request& r);
  // A right passcode signs the visitor in with a new web session and
  // redirects to "/"; wrong ones are throttled.
  Task<Attempt> validateOTP(vemo::webapp::SessionPtr web, http::ResponseWriter& w, http::Request& r);
  Task<void> serveAuthSetup(vemo::webapp::SessionPtr web, http::ResponseWriter& w, http::Request& r);
  // Stores the enrolled secret in the rule and the configuration and saves
  // the configuration file.
  Task<void> storeSecret(const std::string& secret);
  // The clock in whole seconds, as passcodes count time.
  std::chrono::sys_seconds now() const;

  std::string domain_;
  // Read and replaced on the loop only, so a request sees no secret or the
  // whole new one without a lock.
  std::string otp_;
  HttpRule hs_;
  Options options_;
  Throttle throttle_;
};

std::shared_ptr<TwoFactorRedirect> NewTwoFactorRedirect(HttpRule rule, TwoFactorRedirect::Options options = {});

// The enrolment key's issuer, shown by authenticator apps.
inline constexpr std::string_view kOTPIssuer = "Quarrytide-Client";
// The setup page's QR image, in pixels a side.
inline constexpr int kQRSize = 200;

}  // namespace qrytide::relay
