// Provider discovery: the configuration document under the well-known path.
#include <fmt/format.h>

#include "platform/http/reply.h"
#include "platform/json.h"
#include "platform/oidc/oidc.h"

namespace qrytide::platform::oidc {

// The document's keys (found by the codec through argument-dependent lookup).
constexpr auto jsonFields(json::Tag<ProviderMetadata>) {
  using M = ProviderMetadata;
  return json::fields(json::field("issuer", &M::issuer), json::field("authorization_endpoint", &M::authUrl),
                      json::field("token_endpoint", &M::tokenUrl), json::field("jwks_uri", &M::jwksUrl),
                      json::field("userinfo_endpoint", &M::userInfoUrl),
                      json::field("id_token_signing_alg_values_supported", &M::algorithms));
}

Result<ProviderMetadata> discover(http::Client& client, std::string_view issuer,
                                  std::chrono::milliseconds timeout) {
  std::string base(issuer);
  if (base.ends_with('/')) base.pop_back();
  http::ClientRequest req;
  req.url = base + "/.well-known/openid-configuration";
  req.timeout = timeout;
  QRY_TRY(auto resp, client.send(req));
  // Just 200 will do here: any other status, 204 included, ends the discovery before the body is
  // decoded.
  if (resp.status != 200) {
    return fail(fmt::format("oidc: provider configuration answered {} {}", resp.status, http::statusText(resp.status)));
  }
  ProviderMetadata m;
  if (auto st = json::decode(resp.body, m); !st) {
    return fail(Error::wrap("oidc: failed to decode provider discovery object", st.error()));
  }
  if (m.issuer != issuer) {
    return fail(fmt::format("oidc: issuer did not match the issuer returned by provider, expected {} got {}",
                            json::quoteString(issuer), json::quoteString(m.issuer)));
  }
  // The pairs point into m, so no address is copied. The first empty one in this order is named in
  // the error; userInfoUrl and algorithms are not checked, so either may reach the caller empty.
  for (auto [name, value] : {std::pair{"authorization_endpoint", &m.authUrl}, std::pair{"token_endpoint", &m.tokenUrl},
                             std::pair{"jwks_uri", &m.jwksUrl}}) {
    if (value->empty()) return fail(fmt::format("oidc: provider configuration has no {}", name));
  }
  return m;
}

}  // namespace qrytide::platform::oidc
