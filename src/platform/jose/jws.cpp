// JWS signing (ES256, HS256; compact and flattened) and verification of the
// compact form.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "platform/base64.h"
#include "platform/jose/jose_impl.h"
#include "platform/x509.h"

namespace qrytide::platform::jose {

namespace detail {

// Checks compact JWS tokens and makes compact and flattened ones. A token is first split and
// decoded by parseCompact, then goes through verifyWithKeys, where its algorithm must pass
// checkAlgorithm before a key is tried, or through verifyCompactHs256 with a shared secret; a
// Verified value comes out only once the signature matched. Signing builds the header JSON,
// encodes header and payload, and hands the joined text to the Signer. ECDSA signatures are
// fixed-length r and s in a token but DER in OpenSSL, so rawToDer and derToRaw convert between
// them.
const Algorithm* findAlgorithm(std::string_view name) {
  // Static storage keeps the returned pointers valid. ES512 is named after its digest, not its
  // curve: it uses P-521, whose 66-byte coordinates make a signature of 132 bytes. "none" has no
  // entry, so a lookup can never yield it.
  static const Algorithm kAlgorithms[] = {
      {"RS256", Family::rsa, EVP_sha256},  {"RS384", Family::rsa, EVP_sha384},  {"RS512", Family::rsa, EVP_sha512},
      {"PS256", Family::pss, EVP_sha256},  {"PS384", Family::pss, EVP_sha384},  {"PS512", Family::pss, EVP_sha512},
      {"ES256", Family::ec, EVP_sha256, "P-256", 32},
      {"ES384", Family::ec, EVP_sha384, "P-384", 48},
      {"ES512", Family::ec, EVP_sha512, "P-521", 66},
      {"EdDSA", Family::eddsa, nullptr, "Ed25519"},
      {"HS256", Family::hmac, EVP_sha256}, {"HS384", Family::hmac, EVP_sha384}, {"HS512", Family::hmac, EVP_sha512},
  };
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

namespace {

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

Result<std::string> decodePart(std::string_view text, std::string_view what) {
  auto bytes = base64UrlDecode(text);
  if (!bytes) return fail(fmt::format("jose: JWS {} is not base64url", what));
  return std::move(*bytes);
}

// As with JWK members, an absent one leaves `out` untouched, so an empty "kid" is later treated
// like none at all.
Status readHeaderText(const json::Node& header, std::string_view name, std::string& out) {
  auto m = member(header, name);
  if (!m) return ok();
  if (m->kind() != json::Node::Kind::string)
    return fail(fmt::format("jose: JWS header member \"{}\" is not a string", name));
  out = m->string();
  return ok();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One signature check with one key; false for any failure.
bool verifyOne(const Algorithm& a, EVP_PKEY* key, std::string_view input, std::string_view signature) {
  std::string der;
  if (a.family == Family::ec) {
    auto d = rawToDer(signature, a.coordinate);
    if (!d) return false;
    der = std::move(*d);
    // From here on `signature` views `der`, which is why `der` is declared outside this block: it
    // must live until EVP_DigestVerify has run.
    signature = der;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest context owns this one, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // EdDSA needs a null digest, because Ed25519 does its own hashing over the whole input.
  bool good = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, a.digest ? a.digest() : nullptr, nullptr, key) == 1;
  if (good && a.family == Family::pss) {
    // PSS has to be asked for, since RSA keys default to PKCS#1 v1.5 padding. The salt must be as
    // long as the digest (32 bytes for PS256) and MGF1 uses the same digest; a signature made with
    // another salt length fails.
    good = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, a.digest()) == 1;
  }
  // Only 1 means a match: 0 is a wrong signature and negative values are other errors, so the
  // result must not be used as a plain truth value.
  good = good && EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(input), input.size()) == 1;
  // A failed try leaves entries in the thread's OpenSSL error queue, which would otherwise show up
  // in the message of some later, unrelated failure.
  ERR_clear_error();
  return good;
}

// An empty string means failure; a real MAC is never empty, so callers test for that.
std::string hmac(const EVP_MD* md, std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), bytes(input), input.size(), out, &len)) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::optional<std::string> rawToDer(std::string_view raw, std::size_t size) {
  // r and s are split by position, so the length must be exact: 64 bytes for ES256, the first 32
  // being r.
  if (raw.size() != 2 * size) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(raw), static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw) + size, static_cast<int>(size), nullptr);
  // On success ECDSA_SIG_set0 takes over r and s and they are freed with `sig`. Until then they
  // belong to us, hence the BN_free calls, which accept null, on this path only.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &out);
  if (len <= 0) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::optional<std::string> derToRaw(std::string_view der, std::size_t size) {
  const unsigned char* p = bytes(der);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return std::nullopt;
  std::string raw(2 * size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER integers vary in length, so each number is padded on the left to `size` bytes. A number
  // too large for that makes BN_bn2binpad return -1 and the conversion fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(size)) != static_cast<int>(size) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + size, static_cast<int>(size)) != static_cast<int>(size))
    return std::nullopt;
  return raw;
}

Result<Compact> parseCompact(std::string_view token) {
  auto dot1 = token.find('.');
  // Without a first dot the second search is skipped and dot2 is npos too. "a.b" and "a.b.c.d" are
  // both refused.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return fail("jose: compact JWS must have three parts");
  Compact c;
  // The signature covers the encoded text as received, so it is kept verbatim; encoding the
  // decoded parts again might not give the same characters. For "aa.bb.cc" the dots are at 2 and
  // 5, which makes this "aa.bb" and the payload the 2 characters from position 3.
  c.signingInput = std::string(token.substr(0, dot2));
  QRY_TRY(c.header, decodePart(token.substr(0, dot1), "header"));
  QRY_TRY(c.payload, decodePart(token.substr(dot1 + 1, dot2 - dot1 - 1), "payload"));
  QRY_TRY(c.signature, decodePart(token.substr(dot2 + 1), "signature"));
  auto doc = json::Document::parse(c.header);
  if (!doc) return fail(Error::wrap("jose: malformed JWS header", doc.error()));
  json::Node h = doc->root();
  if (h.kind() != json::Node::Kind::object) return fail("jose: JWS header is not a JSON object");
  QRY_CHECK(readHeaderText(h, "alg", c.alg));
  if (c.alg.empty()) return fail("jose: JWS header has no \"alg\"");
  QRY_CHECK(readHeaderText(h, "kid", c.kid));
  // No extension is understood here, so a signer that marks one as critical
  // must not be trusted to mean what a plain reading says.
  if (member(h, "crit")) return fail("jose: JWS header names critical extensions");
  // Only the form has been checked so far. The header and payload prove nothing until one of the
  // verify functions has accepted the signature.
  return c;
}

Result<const Algorithm*> checkAlgorithm(const Compact& jws, const std::vector<std::string>& algorithms) {
  const Algorithm* a = findAlgorithm(jws.alg);
  // This comes before the caller's list is looked at, so listing "HS256" or "none" there does not
  // admit them. "none" needs its own test because it is not in the table.
  if (jws.alg == "none" || (a && a->family == Family::hmac))
    return fail(fmt::format("jose: algorithm {} is not allowed with a key set", json::quoteString(jws.alg)));
  if (!a) return fail(fmt::format("jose: unsupported algorithm {}", json::quoteString(jws.alg)));
  if (std::find(algorithms.begin(), algorithms.end(), jws.alg) == algorithms.end())
    return fail(fmt::format("jose: algorithm {} is not allowed", json::quoteString(jws.alg)));
  return a;
}

Result<Verified> verifyWithKeys(const Compact& jws, std::span<const Jwk> keys,
                                const std::vector<std::string>& algorithms, bool* keyMiss) {
  // Cleared first, so a refused algorithm or a signature of the wrong length is not reported as a
  // missing key: other keys would not help such a token.
  if (keyMiss) *keyMiss = false;
  QRY_TRY(const Algorithm* a, checkAlgorithm(jws, algorithms));
  if (a->family == Family::ec && jws.signature.size() != 2 * a->coordinate)
    return fail(fmt::format("jose: {} signature must be {} bytes, not {}", a->name, 2 * a->coordinate,
                            jws.signature.size()));

  // `named` records that a key passed the "kid" filter, `tried` that one of those also fitted the
  // algorithm. They pick the error below and, for a token with a "kid", whether it counts as a key
  // miss.
  bool named = false, tried = false;
  for (const Jwk& k : keys) {
    // Several keys may share a "kid"; the loop goes on through all of them until one verifies. A
    // token without a "kid" skips this filter.
    if (!jws.kid.empty() && k.kid() != jws.kid) continue;
    named = true;
    // This keeps keys of the wrong type or curve away from OpenSSL, so verifyOne gets only a key
    // that matches the algorithm.
    if (!k.fits(jws.alg)) continue;
    tried = true;
    if (verifyOne(*a, k.key(), jws.signingInput, jws.signature))
      return Verified{.alg = jws.alg, .kid = jws.kid, .header = jws.header, .payload = jws.payload};
  }
  if (!jws.kid.empty()) {
    if (!named) {
      if (keyMiss) *keyMiss = true;
      return fail(fmt::format("jose: no key with kid {}", json::quoteString(jws.kid)));
    }
    if (!tried)
      return fail(fmt::format("jose: key {} does not fit algorithm {}", json::quoteString(jws.kid),
                              json::quoteString(jws.alg)));
    // The named key was present and rejected the signature, so keyMiss stays false.
    return fail("jose: invalid signature");
  }
  // Without a "kid" there is no telling a bad signature from a key we do not have yet, so both
  // count as a miss.
  if (keyMiss) *keyMiss = true;
  if (!tried) return fail(fmt::format("jose: no key fits algorithm {}", json::quoteString(jws.alg)));
  return fail("jose: invalid signature");
}

}  // namespace detail

// Unknown names and "none" are not in the table and give false.
bool isAsymmetric(std::string_view alg) {
  const detail::Algorithm* a = detail::findAlgorithm(alg);
  return a && a->family != detail::Family::hmac;
}

Result<Verified> verifyCompact(std::string_view token, std::span<const Jwk> keys,
                               const std::vector<std::string>& algorithms) {
  QRY_TRY(auto jws, detail::parseCompact(token));
  return detail::verifyWithKeys(jws, keys, algorithms);
}

Result<Verified> verifyCompactHs256(std::string_view token, std::string_view secret) {
  QRY_TRY(auto jws, detail::parseCompact(token));
  if (jws.alg != "HS256") return fail(fmt::format("jose: algorithm {} is not HS256", json::quoteString(jws.alg)));
  std::string mac = detail::hmac(EVP_sha256(), secret, jws.signingInput);
  // An empty secret is refused even if the MAC matches, since anyone could compute that MAC. The
  // sizes are compared first because CRYPTO_memcmp reads mac.size() bytes from both sides; it
  // takes the same time wherever they differ.
  if (secret.empty() || mac.empty() || mac.size() != jws.signature.size() ||
      CRYPTO_memcmp(mac.data(), jws.signature.data(), mac.size()) != 0)
    return fail("jose: invalid signature");
  return Verified{.alg = jws.alg, .kid = jws.kid, .header = jws.header, .payload = jws.payload};
}

// ---------------------------------------------------------------- signing

Signer Signer::es256(EcKey key) {
  Signer s;
  s.key_ = std::move(key);
  return s;
}

Signer Signer::hs256(std::string secret) {
  Signer s;
  s.secret_ = std::move(secret);
  return s;
}

Result<std::string> Signer::sign(std::string_view input) const {
  // alg() makes the same choice by key_, so the header's "alg" and the signature made here agree.
  if (!key_) {
    if (secret_.empty()) return fail("jose: empty HMAC secret");
    std::string mac = detail::hmac(EVP_sha256(), secret_, input);
    if (mac.empty()) return fail("jose: HMAC failed");
    return mac;
  }
  detail::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->key()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, detail::bytes(input), input.size()) != 1) {
    return fail("jose: signing: " + takeOpenSslErrors());
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, detail::bytes(input),
                     input.size()) != 1)
    return fail("jose: signing: " + takeOpenSslErrors());
  // The DER form is often shorter than the size reported first (at most 72 bytes for P-256), so
  // the unused tail is cut off before parsing.
  der.resize(len);
  auto raw = detail::derToRaw(der, 32);
  if (!raw) return fail("jose: signing: malformed ECDSA signature");
  return std::move(*raw);
}

namespace {

// Members that are not set are left out entirely rather than written as empty strings. The "jwk"
// goes in as an object, since canonicalJson already is JSON, while the other values are quoted:
// {"alg":"ES256","jwk":{...},"nonce":"n","url":"u"}.
std::string headerJson(std::string_view alg, const JwsHeader& h) {
  std::string out = "{\"alg\":" + json::quoteString(alg);
  if (!h.kid.empty()) out += ",\"kid\":" + json::quoteString(h.kid);
  if (h.jwk) out += ",\"jwk\":" + h.jwk->canonicalJson();
  if (!h.nonce.empty()) out += ",\"nonce\":" + json::quoteString(h.nonce);
  if (!h.url.empty()) out += ",\"url\":" + json::quoteString(h.url);
  return out + "}";
}

struct Parts {
  std::string header, payload, signature;
};

// Both output forms share this step, so they sign the same text. An empty payload is allowed and
// leaves the part after the dot empty.
Result<Parts> signParts(const Signer& signer, const JwsHeader& header, std::string_view payload) {
  Parts p{base64UrlEncode(headerJson(signer.alg(), header)), base64UrlEncode(payload), {}};
  // The signature is made over the encoded parts joined by a dot, the same text parseCompact keeps
  // as signingInput.
  QRY_TRY(auto sig, signer.sign(p.header + "." + p.payload));
  p.signature = base64UrlEncode(sig);
  return p;
}

}  // namespace

Result<std::string> signCompact(const Signer& signer, const JwsHeader& header, std::string_view payload) {
  QRY_TRY(auto p, signParts(signer, header, payload));
  return p.header + "." + p.payload + "." + p.signature;
}

Result<std::string> signFlattened(const Signer& signer, const JwsHeader& header, std::string_view payload) {
  QRY_TRY(auto p, signParts(signer, header, payload));
  // The parts go in without JSON escaping, because the base64url alphabet has no quotes,
  // backslashes or control characters.
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", p.header, p.payload, p.signature);
}

}  // namespace qrytide::platform::jose
