// Checks an OpenID Connect ID token: its signature by the provider's key set,
// its issuer, audience and validity period.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/jose/keyset.h"

namespace qrytide::platform::jose {

// How far a token's "nbf" may lie ahead of our clock.
inline constexpr std::chrono::seconds kNotBeforeSkew{60};

struct IdTokenConfig {
  std::string issuer;    // "iss" must equal it
  std::string clientId;  // "aud" (text or list) must contain it
  // The provider's advertised signing algorithms; RS256 when empty. "none"
  // and the HMAC ones are dropped.
  std::vector<std::string> algorithms;
  // Wall-clock time; the system clock when not set.
  std::function<std::chrono::system_clock::time_point()> now;
};

class IdTokenVerifier {
 public:
  IdTokenVerifier(std::shared_ptr<KeySet> keys, IdTokenConfig config);

  // The token's claims as JSON text, once the signature, "iss", "aud", "exp"
  // (present and not passed) and "nbf" (when present) check out.
  Task<Result<std::string>> verify(std::string token) const;

 private:
  std::shared_ptr<KeySet> keys_;
  IdTokenConfig config_;
};

}  // namespace qrytide::platform::jose
