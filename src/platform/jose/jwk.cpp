// Public keys from JWKs, their canonical form and thumbprint, and our own
// P-256 key.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "platform/base64.h"
#include "platform/jose/jose_impl.h"
#include "platform/x509.h"

namespace qrytide::platform::jose {

namespace {

// Turns JWK text into OpenSSL public keys that signature checks can use, and wraps the P-256
// private key we sign with. Parsing runs from Jwk::parse into fromJson, which reads the text
// members, decodes the key numbers, builds the key through an OpenSSL parameter builder and keeps
// the base64url text beside it. The canonical JSON and the thumbprint come from that text, not
// from the OpenSSL key, so the two must always describe the same key. EcKey::publicJwk goes the
// other way and encodes the coordinates of a generated or loaded key into the same text members.
constexpr int kMinRsaBits = 2048;

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number, so leading zero bytes vanish. Null when
// OpenSSL cannot allocate it.
Bn bytesToBn(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Makes a public key of the OpenSSL type from the parameters the builder holds.
Result<std::shared_ptr<EVP_PKEY>> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // Selecting EVP_PKEY_PUBLIC_KEY imports the public half only. A null params or ctx is caught
  // here too, so callers need not tell a failed allocation from bad key data.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    takeOpenSslErrors();
    return fail("jose: invalid JWK public key");
  }
  return detail::ownKey(key);
}

// An absent member is not an error and leaves `out` as it was, so an empty string stands for both
// "absent" and "present but empty". A member of another type is refused.
Status readText(const json::Node& jwk, std::string_view name, std::string& out) {
  auto m = detail::member(jwk, name);
  if (!m) return ok();
  if (m->kind() != json::Node::Kind::string) return fail(fmt::format("jose: JWK member \"{}\" is not a string", name));
  out = m->string();
  return ok();
}

Result<std::shared_ptr<EVP_PKEY>> rsaKey(std::string_view n, std::string_view e) {
  // The builder refers to these numbers until fromData turns it into parameters, so both must live
  // past that call.
  Bn bn = bytesToBn(n), be = bytesToBn(e);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return fail("jose: invalid JWK public key");
  QRY_TRY(auto key, fromData("RSA", bld.get()));
  // The size is measured on the imported key, not on the decoded bytes: 256 bytes whose first byte
  // is 0x01 make a modulus of 2041 bits, which is refused although the text has the length of a
  // 2048-bit one.
  if (int bits = EVP_PKEY_get_bits(key.get()); bits < kMinRsaBits)
    return fail(fmt::format("jose: RSA key of {} bits is too small", bits));
  return key;
}

Result<std::shared_ptr<EVP_PKEY>> ecKey(const detail::Curve& curve, std::string_view x, std::string_view y) {
  // 0x04 marks an uncompressed point, followed by x and y at full length: 1 + 32 + 32 = 65 bytes
  // for P-256. The two halves are told apart by position alone, so fromJson checks both sizes
  // before calling this.
  std::string point = "\x04";
  point.append(x).append(y);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return fail("jose: invalid JWK public key");
  // Importing decodes the point, which fails off the curve; the check makes
  // that explicit and also refuses the point at infinity.
  auto key = fromData("EC", bld.get());
  // A failed import leaves no context, so it ends in the same error as a point that fails the
  // check.
  detail::PkeyCtx check(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr) : nullptr);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    takeOpenSslErrors();
    return fail(fmt::format("jose: EC point is not on curve {}", curve.crv));
  }
  return key;
}

// The public key is the 32 raw bytes of x, with no prefix byte and no y; fromJson has checked the
// length.
Result<std::shared_ptr<EVP_PKEY>> ed25519Key(std::string_view x) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x.data(), x.size()) != 1)
    return fail("jose: invalid JWK public key");
  return fromData("ED25519", bld.get());
}

// The length must match exactly: a P-256 coordinate sent as 31 bytes, its leading zero dropped, is
// refused rather than padded.
Status checkSize(std::string_view name, std::string_view bytes, const detail::Curve& curve) {
  if (bytes.size() == curve.size) return ok();
  return fail(fmt::format("jose: JWK member \"{}\" of {} must be {} bytes, not {}", name, curve.crv, curve.size,
                          bytes.size()));
}

}  // namespace

namespace detail {

const Curve* findCurve(std::string_view crv) {
  // Sizes are whole bytes, so the 521 bits of P-521 round up to 66. The table is static because
  // callers get pointers into it.
  static constexpr Curve kCurves[] = {
      {"P-256", "prime256v1", 32},
      {"P-384", "secp384r1", 48},
      {"P-521", "secp521r1", 66},
      {"Ed25519", "ED25519", 32},
  };
  for (const auto& c : kCurves)
    if (c.crv == crv) return &c;
  return nullptr;
}

std::optional<json::Node> member(const json::Node& object, std::string_view name) {
  if (object.kind() != json::Node::Kind::object) return std::nullopt;
  std::optional<json::Node> found;
  // The scan does not stop at the first match: {"kid":"a","kid":"b"} yields "b". Text and decoded
  // bytes are both looked up through here, so a repeated member cannot give one value to the key
  // and another to the thumbprint.
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == name) found = object.member(i);
  return found;
}

Result<std::string> decodeMember(const json::Node& jwk, std::string_view name) {
  std::string text;
  QRY_CHECK(readText(jwk, name, text));
  // An empty member counts as missing, so callers never get a number decoded from empty text.
  if (text.empty()) return fail(fmt::format("jose: JWK has no member \"{}\"", name));
  auto bytes = base64UrlDecode(text);
  if (!bytes) return fail(fmt::format("jose: JWK member \"{}\" is not base64url", name));
  return std::move(*bytes);
}

}  // namespace detail

Result<Jwk> Jwk::parse(std::string_view text) {
  // The document stays alive until fromJson has copied what it needs into the Jwk's own strings.
  auto doc = json::Document::parse(text);
  if (!doc) return fail(Error::wrap("jose: malformed JWK", doc.error()));
  return fromJson(doc->root());
}

Result<Jwk> Jwk::fromJson(const json::Node& n) {
  if (n.kind() != json::Node::Kind::object) return fail("jose: JWK is not a JSON object");
  Jwk k;
  QRY_CHECK(readText(n, "kty", k.kty_));
  QRY_CHECK(readText(n, "crv", k.crv_));
  QRY_CHECK(readText(n, "kid", k.kid_));
  QRY_CHECK(readText(n, "alg", k.alg_));
  QRY_CHECK(readText(n, "use", k.use_));
  if (k.kty_.empty()) return fail("jose: JWK has no member \"kty\"");
  if (k.kty_ == "RSA") {
    QRY_TRY(auto modulus, detail::decodeMember(n, "n"));
    QRY_TRY(auto exponent, detail::decodeMember(n, "e"));
    QRY_TRY(k.key_, rsaKey(modulus, exponent));
    // A stray "crv" in an RSA key is ignored, which keeps crv() empty for RSA.
    k.crv_.clear();
    // decodeMember has already shown that both members are non-empty strings; they are read again
    // to keep their original text for canonicalJson.
    QRY_CHECK(readText(n, "n", k.n_));
    QRY_CHECK(readText(n, "e", k.e_));
    return k;
  }
  if (k.kty_ == "EC" || k.kty_ == "OKP") {
    const detail::Curve* curve = detail::findCurve(k.crv_);
    bool okp = k.kty_ == "OKP";
    // Ed25519 goes with OKP and the other curves with EC. "EC" with "Ed25519" and "OKP" with
    // "P-256" both make the two sides differ and are refused, as is a curve missing from the
    // table.
    if (!curve || (k.crv_ == "Ed25519") != okp)
      return fail(fmt::format("jose: unsupported {} curve {}", k.kty_, json::quoteString(k.crv_)));
    QRY_TRY(auto x, detail::decodeMember(n, "x"));
    QRY_CHECK(checkSize("x", x, *curve));
    QRY_CHECK(readText(n, "x", k.x_));
    if (okp) {
      QRY_TRY(k.key_, ed25519Key(x));
      return k;
    }
    QRY_TRY(auto y, detail::decodeMember(n, "y"));
    QRY_CHECK(checkSize("y", y, *curve));
    QRY_CHECK(readText(n, "y", k.y_));
    QRY_TRY(k.key_, ecKey(*curve, x, y));
    return k;
  }
  return fail(fmt::format("jose: unsupported key type {}", json::quoteString(k.kty_)));
}

bool Jwk::fits(std::string_view alg) const {
  const detail::Algorithm* a = detail::findAlgorithm(alg);
  // A default-constructed Jwk has no key and fits nothing. Past this check, verification can rely
  // on key() not being null.
  if (!a || !key_) return false;
  // A key that names its algorithm is bound to it: an RSA key marked "RS256" does not fit "PS256",
  // though its type would do for either.
  if (!alg_.empty() && alg_ != alg) return false;
  switch (a->family) {
    case detail::Family::rsa:
    case detail::Family::pss: return kty_ == "RSA";
    case detail::Family::ec: return kty_ == "EC" && crv_ == a->crv;
    case detail::Family::eddsa: return kty_ == "OKP" && crv_ == a->crv;
    // No public key fits an HMAC algorithm, so a key from a set can never serve as a shared
    // secret.
    case detail::Family::hmac: return false;
  }
  return false;
}

// The member order and the lack of blanks are part of the result: any change here changes every
// thumbprint. "kid", "alg" and "use" are left out, so the same key published under another "kid"
// keeps its thumbprint. Doubled braces are fmt's escape for single ones.
std::string Jwk::canonicalJson() const {
  auto q = [](const std::string& s) { return json::quoteString(s); };
  if (kty_ == "RSA") return fmt::format(R"({{"e":{},"kty":"RSA","n":{}}})", q(e_), q(n_));
  if (kty_ == "OKP") return fmt::format(R"({{"crv":{},"kty":"OKP","x":{}}})", q(crv_), q(x_));
  return fmt::format(R"({{"crv":{},"kty":"EC","x":{},"y":{}}})", q(crv_), q(x_), q(y_));
}

std::string Jwk::thumbprint() const {
  std::string text = canonicalJson();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// ---------------------------------------------------------------- EcKey

namespace {

// "prime256v1" is the name OpenSSL reports for the curve that JWKs and generate() call "P-256". A
// name too long for the buffer makes the lookup fail, which counts as another curve.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
         std::string_view(group) == "prime256v1";
}

// One coordinate as exactly 32 big-endian bytes, or an empty string on failure. A BIGNUM drops
// leading zeros, so a value of 31 bytes gets one zero byte in front; without it the JWK would
// break the length rule that checkSize applies.
std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  std::string out(32, '\0');
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 ||
      BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    out.clear();
  BN_free(bn);
  return out;
}

}  // namespace

Result<EcKey> EcKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return fail("jose: generating a P-256 key: " + takeOpenSslErrors());
  EcKey k;
  k.key_ = detail::ownKey(key);
  return k;
}

Result<EcKey> EcKey::fromPem(std::string_view pem) {
  // The BIO reads straight from the caller's text without copying it, so `pem` must stay valid
  // until the key has been read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  takeOpenSslErrors();
  if (!key) return fail("jose: no private key in PEM text");
  EcKey k;
  // Ownership is taken before the curve check, so a refused key is freed on return.
  k.key_ = detail::ownKey(key);
  if (!isP256(key)) return fail("jose: the private key is not an EC P-256 key");
  return k;
}

// An empty string means the export failed. The null cipher and passphrase write the private key
// unencrypted.
std::string EcKey::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    takeOpenSslErrors();
    return {};
  }
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Jwk EcKey::publicJwk() const {
  Jwk j;
  j.kty_ = "EC";
  j.crv_ = "P-256";
  j.x_ = base64UrlEncode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  j.y_ = base64UrlEncode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  // The handle is shared, not reduced to its public half, and keeps the key alive after the EcKey
  // is gone. The text members carry only x and y, so canonicalJson shows nothing private.
  j.key_ = key_;
  return j;
}

}  // namespace qrytide::platform::jose
