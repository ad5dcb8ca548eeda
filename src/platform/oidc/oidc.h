// The client side of OpenID Connect sign-on: provider discovery, the
// authorization address of the authorization-code flow and the code exchange
// at the token endpoint. Calls are blocking (for the worker pool, through
// offload) and each one is time-limited, so a silent provider holds no task
// for ever. ID tokens are checked with jose::IdTokenVerifier over the
// provider's key set (jose/id_token.h).
//
//   auto p = oidc::discover(client, "https://id.example");   // on a worker
//   oidc::Config c{.clientId = "app", .clientSecret = "s", .redirectUrl = cb,
//                  .authUrl = p->authUrl, .tokenUrl = p->tokenUrl, .scopes = {"openid"}};
//   std::string where = oidc::authCodeUrl(c, state, {{"nonce", nonce}});
//   oidc::TokenClient tokens(c, client);
//   auto t = tokens.exchange(code);                          // on a worker
//   auto idToken = t->extraString("id_token");
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/client.h"

namespace qrytide::platform::oidc {

// The longest a discovery or a code exchange may take, connection included.
inline constexpr std::chrono::seconds kDiscoveryTimeout{10};
inline constexpr std::chrono::seconds kTokenTimeout{10};
// A provider reply larger than this is not a discovery document or token.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// What the provider's configuration document tells.
struct ProviderMetadata {
  std::string issuer;
  std::string authUrl;      // authorization_endpoint
  std::string tokenUrl;     // token_endpoint
  std::string jwksUrl;      // jwks_uri
  std::string userInfoUrl;  // userinfo_endpoint, may be empty
  std::vector<std::string> algorithms;  // id_token_signing_alg_values_supported
};

// Reads `issuer` (without a final "/") + "/.well-known/openid-configuration".
// The document's issuer must equal `issuer` exactly, and it must name the
// authorization, token and key-set addresses.
Result<ProviderMetadata> discover(http::Client& client, std::string_view issuer,
                                  std::chrono::milliseconds timeout = kDiscoveryTimeout);

// An authorization-code client.
struct Config {
  std::string clientId;
  std::string clientSecret;
  std::string redirectUrl;  // left out of requests when empty
  std::string authUrl;
  std::string tokenUrl;
  std::vector<std::string> scopes;
};

// The address that sends a browser to the provider: authUrl, "?" (or "&" when
// it has a query already), then the parameters with sorted keys:
// client_id, redirect_uri (when set), response_type=code, scope (blank
// separated, when any), state (when not empty), and the extra ones.
std::string authCodeUrl(const Config& config, std::string_view state,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});

// A token endpoint's reply.
struct Token {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  std::string raw;  // the JSON reply as it came

  // The reply's member of that name when it is text ("id_token").
  std::optional<std::string> extraString(std::string_view name) const;
};

// Exchanges authorization codes. Client credentials go as HTTP Basic of the
// form-escaped ID and secret; when the provider refuses that with an error
// status, the request is sent once more with them in the form body, and the
// way that worked is kept for later exchanges. Safe to use from any thread.
class TokenClient {
 public:
  TokenClient(Config config, std::shared_ptr<http::Client> client,
              std::chrono::milliseconds timeout = kTokenTimeout);

  // POSTs grant_type=authorization_code, the code and redirect_uri. A reply
  // other than 2xx, one that is not a JSON object or one without an access
  // token is an error.
  Result<Token> exchange(std::string_view code);

  enum class AuthStyle { unknown, header, body };
  AuthStyle authStyle() const { return style_.load(); }

 private:
  Config config_;
  std::shared_ptr<http::Client> client_;
  std::chrono::milliseconds timeout_;
  std::atomic<AuthStyle> style_{AuthStyle::unknown};
};

}  // namespace qrytide::platform::oidc
