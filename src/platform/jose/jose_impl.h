// Machinery shared by the files of this folder: OpenSSL ownership, the
// algorithm table, the parsed compact form and exact JSON member lookup.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jose/jose.h"
#include "platform/json.h"

namespace qrytide::platform::jose::detail {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

inline std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }

enum class Family { rsa, pss, ec, eddsa, hmac };

// One JWS algorithm: how it signs, its digest, and for ECDSA the curve and
// the size of one coordinate.
struct Algorithm {
  std::string_view name;
  Family family;
  const EVP_MD* (*digest)();  // null for EdDSA
  std::string_view crv;       // the key's curve (EC and OKP)
  std::size_t coordinate = 0; // bytes of r and of s (EC)
};

// The algorithm of that name, or none.
const Algorithm* findAlgorithm(std::string_view name);

// The JWK curve name -> OpenSSL group name and coordinate size.
struct Curve {
  std::string_view crv;
  const char* group;
  std::size_t size;
};
const Curve* findCurve(std::string_view crv);

// The last member of an object with exactly that name (a repeated member is
// taken in its last form), or none.
std::optional<json::Node> member(const json::Node& object, std::string_view name);

// A compact JWS split and decoded; the header parsed and its "alg", "kid"
// and "crit" checked for form.
struct Compact {
  std::string signingInput;  // "header.payload" as it came
  std::string header;        // decoded JSON text
  std::string payload;
  std::string signature;
  std::string alg;
  std::string kid;
};
Result<Compact> parseCompact(std::string_view token);

// The token's algorithm when it is asymmetric, known and among `algorithms`.
Result<const Algorithm*> checkAlgorithm(const Compact& jws, const std::vector<std::string>& algorithms);

// Verifies a parsed JWS against the keys (see verifyCompact). `keyMiss` is set
// when no key carries the token's "kid", or, for a token without one, when no
// key verified it: a fresher key set may know the key.
Result<Verified> verifyWithKeys(const Compact& jws, std::span<const Jwk> keys,
                                const std::vector<std::string>& algorithms, bool* keyMiss = nullptr);

// The ECDSA signature r || s (each `size` bytes) as DER, and back.
std::optional<std::string> rawToDer(std::string_view raw, std::size_t size);
std::optional<std::string> derToRaw(std::string_view der, std::size_t size);

// A base64url number from a JWK as bytes, or the error "jose: JWK member "n" ...".
Result<std::string> decodeMember(const json::Node& jwk, std::string_view name);

}  // namespace qrytide::platform::jose::detail
