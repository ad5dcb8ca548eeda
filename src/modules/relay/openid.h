// OpenIDAuth: the gate that lets only visitors signed in at a rule's OpenID
// Connect provider through. It runs the authorization-code flow, keeps the
// verified ID token in the cookie "QRYTIDE_OIDC_TOKEN", checks that token on
// every request and tells the upstream who the visitor is in
// X-Forwarded-User and X-Forwarded-Email.
//
//   auto gate = co_await relay::NewOpenIDAuth(rule);   // discovery on a worker
//   if (!gate) log(gate.error().message()); else chain.Add(*gate);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "modules/relay/relay.h"
#include "platform/http/client.h"
#include "platform/oidc/oidc.h"
#include "wirlet/rules.h"

namespace qrytide::platform::jose {
class IdTokenVerifier;
}
namespace qrytide::vemo::webapp {
class Session;
}

namespace qrytide::relay {

inline constexpr std::string_view kOIDCTokenCookie = "QRYTIDE_OIDC_TOKEN";
// How long the token cookie lives (Expires and Max-Age).
inline constexpr std::chrono::hours kOIDCTokenLifetime{24};
inline constexpr std::string_view kDefaultOIDCLoginPath = "/oidc/login";
inline constexpr std::string_view kDefaultOIDCCallbackPath = "/oidc/callback";

// How the gate reaches its provider: the HTTP client's settings (trusted
// authorities, proxy) and the time limit of each call.
struct OpenIDAuthOptions {
  http::ClientOptions client;
  std::chrono::milliseconds discoveryTimeout = platform::oidc::kDiscoveryTimeout;
  std::chrono::milliseconds tokenTimeout = platform::oidc::kTokenTimeout;
};

class OpenIDAuth;
// Fails with "invalid (nil) OIDC settings" for a rule without "oidc"
// settings, else registers the rule's domain for web sessions and returns the
// gate, or the discovery's error.
Task<platform::Result<std::shared_ptr<OpenIDAuth>>> NewOpenIDAuth(wirlet::HttpServiceRule hs,
                                                                 OpenIDAuthOptions options = {});

class OpenIDAuth final : public Handler {
 public:
  std::string_view Name() const override { return "openid-auth"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;

  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string ProviderURL;

  const std::string& loginPath() const { return loginPath_; }
  const std::string& callbackPath() const { return callbackPath_; }
  const platform::oidc::ProviderMetadata& provider() const { return provider_; }

 private:
  friend Task<platform::Result<std::shared_ptr<OpenIDAuth>>> NewOpenIDAuth(wirlet::HttpServiceRule hs,
                                                                         OpenIDAuthOptions options);
  // Discovers the provider and fills in the rest.
  Task<platform::Status> init(const wirlet::OpenIDConnect& settings, OpenIDAuthOptions options);

  Task<Served> login(std::shared_ptr<vemo::webapp::Session> s, std::string returnTo, WriterPtr w, RequestPtr r);
  Task<Served> callback(std::shared_ptr<vemo::webapp::Session> s, WriterPtr w, RequestPtr r);
  Task<Served> logout(std::shared_ptr<vemo::webapp::Session> s, WriterPtr w, RequestPtr r);
  void setTokenCookie(http::ResponseWriter& w, const http::Request& r, std::string value, bool remove) const;

  platform::oidc::ProviderMetadata provider_;
  platform::oidc::Config config_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<platform::oidc::TokenClient> tokens_;
  std::shared_ptr<platform::jose::IdTokenVerifier> verifier_;
  std::string loginPath_;
  std::string callbackPath_;
  wirlet::HttpServiceRule hs_;
};

// A login or callback path from its setting: trimmed; kept when it starts
// with "/"; else the path of the URL it gives, with a leading "/"; "/" + the
// value when it does not parse or has no path. Empty stays empty.
std::string normalizeOIDCPath(std::string_view value);

// A local address to return to after sign-in: the path and query of a
// relative reference, else "/". Anything a browser could take for another
// site ("//host", a backslash, control characters, a scheme or host) gives "/".
std::string sanitizeReturnTo(std::string_view value);

}  // namespace qrytide::relay
