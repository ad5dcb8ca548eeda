// JSON Web Keys and Signatures: what the ACME client signs its requests with
// and what the sign-on checks ID tokens with. Errors are values reading
// "jose: ..."; nothing here throws on bad input, however malformed.
//
//   auto key = jose::EcKey::generate();                       // the account key
//   auto jws = jose::signFlattened(jose::Signer::es256(*key),
//                                  {.jwk = key->publicJwk(), .nonce = n, .url = u}, payload);
//   auto v = jose::verifyCompact(token, keys, {"RS256"});     // v->payload
//
// Key sets (fetched or fixed) are in keyset.h, the ID-token checks in id_token.h.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct evp_pkey_st;

namespace qrytide::platform::json {
class Node;
}

namespace qrytide::platform::jose {

// A public key read from a JWK: "RSA" (2048 bits or more), "EC" on "P-256",
// "P-384" or "P-521" (each coordinate of the curve's length, the point on the
// curve), or "OKP" on "Ed25519".
class Jwk {
 public:
  // One JWK object, as JSON text or parsed.
  static Result<Jwk> parse(std::string_view json);
  static Result<Jwk> fromJson(const json::Node& jwk);

  const std::string& kty() const { return kty_; }
  const std::string& crv() const { return crv_; }  // empty for RSA
  const std::string& kid() const { return kid_; }  // the optional members, empty when absent
  const std::string& alg() const { return alg_; }
  const std::string& use() const { return use_; }

  // Whether the JWS algorithm can be verified with this key: its type and
  // curve fit, and the key's own "alg", when it has one, is that algorithm.
  bool fits(std::string_view alg) const;

  // The required members only, sorted and without blanks: the "jwk" of a JWS
  // header, and the text the thumbprint hashes.
  std::string canonicalJson() const;
  // SHA-256 of canonicalJson(), base64url.
  std::string thumbprint() const;

  evp_pkey_st* key() const { return key_.get(); }

 private:
  friend class EcKey;
  std::string kty_, crv_, kid_, alg_, use_;
  // Base64url members as the JWK gave them: n and e, or x (and y).
  std::string n_, e_, x_, y_;
  std::shared_ptr<evp_pkey_st> key_;
};

// Our own ECDSA P-256 private key (ES256), such as an ACME account key.
class EcKey {
 public:
  static Result<EcKey> generate();
  // PKCS#8 or traditional PEM; other curves and key types are refused.
  static Result<EcKey> fromPem(std::string_view pem);
  // PKCS#8 PEM.
  std::string pem() const;
  // The public half, coordinates left-padded to 32 bytes.
  Jwk publicJwk() const;
  evp_pkey_st* key() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// What signs: our P-256 key (ES256) or a shared secret (HS256, such as an
// ACME external account binding's decoded MAC key).
class Signer {
 public:
  static Signer es256(EcKey key);
  static Signer hs256(std::string secret);
  std::string_view alg() const { return key_ ? "ES256" : "HS256"; }
  // The raw signature of the signing input (ES256: r and s, 32 bytes each).
  Result<std::string> sign(std::string_view input) const;

 private:
  std::optional<EcKey> key_;
  std::string secret_;
};

// The protected header of a signature we make: "alg" (the signer's), then the
// members that are set, in this order.
struct JwsHeader {
  std::string kid;
  std::optional<Jwk> jwk;
  std::string nonce;
  std::string url;
};

// "header.payload.signature", each part base64url.
Result<std::string> signCompact(const Signer& signer, const JwsHeader& header, std::string_view payload);
// {"protected":"…","payload":"…","signature":"…"} as JSON text.
Result<std::string> signFlattened(const Signer& signer, const JwsHeader& header, std::string_view payload);

// A JWS whose signature checked out.
struct Verified {
  std::string alg;
  std::string kid;      // empty when the header has none
  std::string header;   // the protected header's JSON text
  std::string payload;  // decoded
};

// The algorithms a signature from a key set may use. "none" and the HMAC
// ones are never among them: a public key must not double as a secret.
bool isAsymmetric(std::string_view alg);

// Verifies a compact JWS by a key set: RS256/384/512, PS256/384/512,
// ES256/384/512 (r and s of exactly twice the coordinate size) or EdDSA. The
// header's "alg" must be in `algorithms` and asymmetric; the key is the one
// with the header's "kid", else every key that fits "alg" is tried.
Result<Verified> verifyCompact(std::string_view token, std::span<const Jwk> keys,
                               const std::vector<std::string>& algorithms);
// Verifies a compact HS256 JWS with a shared secret (never a key set's key).
Result<Verified> verifyCompactHs256(std::string_view token, std::string_view secret);

}  // namespace qrytide::platform::jose
