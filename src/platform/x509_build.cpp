/*
 * Builds X.509 certificates and signing requests with OpenSSL and turns DER or PEM back into
 * readable values. Creation runs one way: the template's name and extensions become OpenSSL
 * objects, these are set on a fresh certificate or request, the result is signed, and the signed
 * object is encoded to DER. Reading goes the other way, from a PEM block to DER to a
 * reference-counted object whose accessors decode fields on demand. Error texts draw on OpenSSL's
 * error queue, which outlives single calls, so the DER parser and both create functions clear it
 * before they start.
 */
#include "platform/x509_build.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/x509_impl.h"

namespace qrytide::platform {

namespace {

// The free function is part of the type, so an Owned pointer stores no function pointer and cannot
// be paired with the wrong one. unique_ptr skips the call for null, so the result of a failed
// allocation can be wrapped first and tested afterwards.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// Deleter needs a plain function of one argument, while the pop_free call takes two. It frees the
// elements along with the stack, so an extension pushed on an ExtensionsPtr must not be freed
// separately.
void freeExtensions(STACK_OF(X509_EXTENSION) * exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }
using ExtensionsPtr = Owned<STACK_OF(X509_EXTENSION), freeExtensions>;

// An error whose text names the step, with OpenSSL's reasons as the cause.
Error sslError(std::string_view what) {
  // Taking the reasons also empties the queue, so the next failure does not report them again.
  std::string reasons = takeOpenSslErrors();
  if (reasons.empty()) return Error(std::string(what));
  return Error::wrap(std::string(what), Error(reasons));
}

// i2d_* into a string.
template <class Encode, class T>
std::string toDer(Encode encode, T* value) {
  // With a null output pointer the i2d function allocates the buffer itself and returns its
  // length, hence the copy and the OPENSSL_free. A length of zero or less gives an empty string,
  // which the create functions test for.
  unsigned char* out = nullptr;
  int n = encode(value, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A non-empty `der` wins over the other fields. Changing commonName on a name that came from
// readName therefore has no effect until its `der` is cleared.
Result<NamePtr> buildName(const DistinguishedName& dn) {
  if (!dn.der.empty()) {
    const unsigned char* p = bytes(dn.der);
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(dn.der.size())));
    if (!name) return fail(sslError("x509: malformed name"));
    return name;
  }
  NamePtr name(X509_NAME_new());
  // Location -1 with set 0 appends each entry as a component of its own, so the order of calls is
  // the order in the encoding: organizations "A" and "B" with common name "c" give O=A, O=B, CN=c.
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8, bytes(value),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  for (const auto& o : dn.organization) {
    if (!add("O", o)) return fail(sslError("x509: invalid organization"));
  }
  if (!dn.commonName.empty() && !add("CN", dn.commonName)) return fail(sslError("x509: invalid common name"));
  return name;
}

DistinguishedName readName(const X509_NAME* name) {
  DistinguishedName dn;
  // An empty name still encodes to a two-byte empty SEQUENCE, so `der` is set even then and
  // buildName makes an empty name from it again.
  dn.der = toDer(i2d_X509_NAME, name);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    // An entry that does not convert to UTF-8 is missing from the fields but is still part of
    // `der`.
    if (n < 0) continue;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_commonName:
        // Of several common names the last one stays, while organizations accumulate in order.
        dn.commonName = std::move(value);
        break;
      case NID_organizationName:
        dn.organization.push_back(std::move(value));
        break;
      default:
        break;
    }
  }
  return dn;
}

// A name of the given kind holding an IA5 text (DNS, e-mail, URI).
bool pushText(GENERAL_NAMES* names, int type, const std::string& text) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  GENERAL_NAME* g = GENERAL_NAME_new();
  // Until the value is set, the two objects are independent and each must be freed. The free
  // functions accept null, which covers either allocation failing.
  if (!s || !g || ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(g);
    return false;
  }
  // From here `g` owns `s`, and a successful push makes the stack the owner of `g`.
  GENERAL_NAME_set0_value(g, type, s);
  return sk_GENERAL_NAME_push(names, g) > 0;
}

// The names are written grouped by kind: DNS, e-mail, IP, URI. One entry that cannot be encoded
// fails the whole set, so no certificate is made with part of its names.
Result<GeneralNamesPtr> buildAltNames(const AltNames& alt) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  auto failed = [] { return fail(sslError("x509: cannot encode subject alternative names")); };
  for (const auto& n : alt.dns) {
    if (!pushText(names.get(), GEN_DNS, n)) return failed();
  }
  for (const auto& n : alt.emails) {
    if (!pushText(names.get(), GEN_EMAIL, n)) return failed();
  }
  for (const auto& text : alt.ips) {
    std::array<unsigned char, 16> ip{};
    int len = 0;
    if (::inet_pton(AF_INET, text.c_str(), ip.data()) == 1) {
      len = 4;
    } else if (::inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) {
      len = 16;
    } else {
      return fail(fmt::format("x509: invalid IP address {}", text));
    }
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!s || !g || ASN1_OCTET_STRING_set(s, ip.data(), len) != 1) {
      ASN1_OCTET_STRING_free(s);
      GENERAL_NAME_free(g);
      return failed();
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    if (sk_GENERAL_NAME_push(names.get(), g) <= 0) return failed();
  }
  for (const auto& n : alt.uris) {
    if (!pushText(names.get(), GEN_URI, n)) return failed();
  }
  return names;
}

// The extension with its value already in DER.
Result<X509_EXTENSION*> rawExtension(const Extension& e) {
  // The 1 makes OBJ_txt2obj accept dotted numbers only, so a registered name such as "CN" is
  // refused.
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(e.oid.c_str(), 1));
  if (!obj) {
    ERR_clear_error();
    return fail(fmt::format("x509: invalid object identifier {}", e.oid));
  }
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), bytes(e.value), static_cast<int>(e.value.size())) != 1) {
    return fail(sslError("x509: cannot encode extension"));
  }
  // The call copies the identifier and the value, so both owners can free theirs on return. The
  // extension itself goes out as a raw pointer: the caller must free it or hand it to a stack that
  // will.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get());
  if (!ext) return fail(sslError("x509: cannot encode extension"));
  return ext;
}

// Every extension of the template, in the order they are written.
Result<ExtensionsPtr> certificateExtensions(const CertificateTemplate& t, bool subjectEmpty) {
  ExtensionsPtr exts(sk_X509_EXTENSION_new_null());
  // Takes ownership whether or not it succeeds. Null counts as failure, so the result of
  // X509V3_EXT_i2d can be passed in untested.
  auto add = [&](X509_EXTENSION* ext) {
    if (!ext) return false;
    if (sk_X509_EXTENSION_push(exts.get(), ext) <= 0) {
      X509_EXTENSION_free(ext);
      return false;
    }
    return true;
  };
  auto failed = [] { return fail(sslError("x509: cannot encode extensions")); };
  if (t.keyUsage != 0) {
    Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> bits(ASN1_BIT_STRING_new());
    // Bit n of the mask is bit n of the X.509 key usage string, numbered 0 to 8. kDigitalSignature
    // | kCertSign is 1 + 32 = 33 and sets bits 0 and 5; mask bits above 8 are ignored.
    for (int bit = 0; bit < 9; ++bit) {
      if (t.keyUsage & (1u << bit)) ASN1_BIT_STRING_set_bit(bits.get(), bit, 1);
    }
    if (!add(X509V3_EXT_i2d(NID_key_usage, 1, bits.get()))) return failed();
  }
  if (!t.extKeyUsage.empty()) {
    Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
    for (ExtKeyUsage u : t.extKeyUsage) {
      int nid = u == ExtKeyUsage::serverAuth ? NID_server_auth : NID_client_auth;
      // OBJ_nid2obj returns objects from OpenSSL's built-in table, which the stack's free function
      // leaves alone.
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid));
    }
    if (!add(X509V3_EXT_i2d(NID_ext_key_usage, 0, eku.get()))) return failed();
  }
  if (t.basicConstraints) {
    Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
    // 0xFF is the DER form of TRUE. Zero is the field's default, which DER leaves out, so a non-CA
    // certificate carries an empty sequence here.
    bc->ca = t.basicConstraints->isCA ? 0xFF : 0;
    if (!add(X509V3_EXT_i2d(NID_basic_constraints, 1, bc.get()))) return failed();
  }
  if (!t.altNames.empty()) {
    QRY_TRY(auto names, buildAltNames(t.altNames));
    // With an empty subject these names are the certificate's only identity, and X.509 then
    // requires the extension to be critical.
    if (!add(X509V3_EXT_i2d(NID_subject_alt_name, subjectEmpty ? 1 : 0, names.get()))) return failed();
  }
  // These are not compared with the extensions made above, so the caller must not repeat an
  // identifier that another template field already produces.
  for (const auto& e : t.extraExtensions) {
    QRY_TRY(X509_EXTENSION * ext, rawExtension(e));
    if (!add(ext)) return failed();
  }
  return exts;
}

// One DER object that fills the bytes exactly.
template <class T, T* (*Decode)(T**, const unsigned char**, long), void (*Free)(T*)>
Result<std::shared_ptr<T>> parseDer(std::string_view der, std::string_view what) {
  // Reasons left by earlier, unrelated calls would otherwise end up in this error.
  ERR_clear_error();
  const unsigned char* p = bytes(der);
  std::shared_ptr<T> out(Decode(nullptr, &p, static_cast<long>(der.size())), Free);
  // Decode moves `p` past what it consumed, so comparing it with the end refuses trailing bytes: a
  // 500-byte certificate passed as 501 bytes fails. The decoder itself succeeded in that case, so
  // the error may carry no reason beyond `what`.
  if (!out || p != bytes(der) + der.size()) return fail(sslError(what));
  return out;
}

// ASN1_TIME_set chooses the encoding by year: UTCTime up to 2049, GeneralizedTime from 2050, as
// X.509 asks.
bool setTime(ASN1_TIME* field, SystemTime t) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

// Reads the first PEM block of the type into DER.
Result<std::string> pemBlock(std::string_view type, std::string_view text) {
  auto bio = detail::readBio(text);
  // Blocks of other types are decoded and passed over, so a private key placed before the
  // certificate does no harm. Every round frees the three buffers PEM_read_bio allocated, match or
  // not.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // the end of the text reads as an error
      return fail(fmt::format("x509: no {} PEM block found", type));
    }
    // The whole label must match: "PRIVATE KEY" does not find an "EC PRIVATE KEY" block.
    bool match = type == name;
    std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (match) return der;
  }
}

}  // namespace

DistinguishedName serverSubject(std::string_view name) {
  DistinguishedName dn;
  // The size counts bytes. A name of 64 is kept; one of 65 leaves the subject empty, which in turn
  // makes the alternative names critical when the certificate or request is built.
  if (name.size() <= kMaxCommonName) dn.commonName = std::string(name);
  return dn;
}

namespace detail {

BioPtr memBio() { return BioPtr(BIO_new(BIO_s_mem())); }
// The BIO reads the caller's memory without copying it, so the text must outlive the BIO.
BioPtr readBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO can be freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

SystemTime fromAsn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // A missing or unreadable time comes back as the clock's epoch, which callers cannot tell from a
  // real time of that value.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm takes the fields as UTC, which is what the certificate holds; mktime would shift the
  // result by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

AltNames readAltNames(const GENERAL_NAMES* names) {
  AltNames out;
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Passing the length keeps zero bytes inside a name; building from the pointer alone would cut
    // the name at the first one.
    auto text = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    switch (n->type) {
      case GEN_DNS:
        out.dns.push_back(text(n->d.dNSName));
        break;
      case GEN_EMAIL:
        out.emails.push_back(text(n->d.rfc822Name));
        break;
      case GEN_URI:
        out.uris.push_back(text(n->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = n->d.iPAddress;
        char buf[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(ip);
        // The length alone gives the family. An entry that is neither 4 nor 16 bytes long gets
        // family 0 and is left out of the result.
        int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
        if (family && ::inet_ntop(family, ASN1_STRING_get0_data(ip), buf, sizeof buf)) out.ips.emplace_back(buf);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// X509_get_ext_d2i returns null when the extension is absent, occurs more than once or does not
// decode. All three read as an empty set here.
AltNames certificateAltNames(const X509* cert) {
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  return readAltNames(names.get());
}

}  // namespace detail

// Keys.

PublicKey PublicKey::adopt(EVP_PKEY* key) {
  // A null key is accepted and leaves the object empty. The publicKey() accessors below rely on
  // this when OpenSSL cannot decode the embedded key.
  PublicKey k;
  k.key_.reset(key, EVP_PKEY_free);
  return k;
}

std::string PublicKey::der() const { return key_ ? toDer(i2d_PUBKEY, key_.get()) : std::string(); }

bool operator==(const PublicKey& a, const PublicKey& b) {
  // Two empty keys are equal; an empty one never equals a filled one.
  if (!a.key_ || !b.key_) return !a.key_ && !b.key_;
  // EVP_PKEY_eq has negative results for keys it cannot compare, such as keys of different types,
  // so only 1 means equal.
  return EVP_PKEY_eq(a.key_.get(), b.key_.get()) == 1;
}

PrivateKey PrivateKey::adopt(EVP_PKEY* key) {
  PrivateKey k;
  k.key_.reset(key, EVP_PKEY_free);
  return k;
}

Result<PrivateKey> PrivateKey::generateP256() {
  ERR_clear_error();
  // OpenSSL's generator is seeded from the operating system's random source.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(sslError("ecdsa: key generation failed"));
  return adopt(key);
}

Result<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
  ERR_clear_error();
  auto bio = detail::readBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) {
    // The reasons are dropped, so absent, damaged and undecodable keys all give the one message
    // below.
    takeOpenSslErrors();
    return fail("x509: failed to find any PEM data in key input");
  }
  return adopt(key);
}

Result<std::string> PrivateKey::ecPem() const {
  ERR_clear_error();
  // Another key type would be encoded in its own format under the "EC PRIVATE KEY" label, so it is
  // refused first.
  if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC) return fail("x509: not an EC private key");
  // The type-specific DER of an EC key is the SEC 1 ECPrivateKey structure.
  std::string der = toDer(i2d_PrivateKey, key_.get());
  if (der.empty()) return fail(sslError("x509: failed to marshal EC private key"));
  std::string pem = pemEncode("EC PRIVATE KEY", der);
  if (pem.empty()) return fail(sslError("x509: failed to encode EC private key"));
  return pem;
}

PublicKey PrivateKey::publicKey() const {
  if (!key_) return {};
  // adopt takes over one reference, so one is added for it; without that, both owners would
  // release the same count. The PublicKey shares the full key object, but its der() writes only
  // the public half.
  EVP_PKEY_up_ref(key_.get());
  return PublicKey::adopt(key_.get());
}

// Serial numbers.

Result<Serial> randomSerial() {
  // With the top bit set, DER puts a zero byte in front, making 17 bytes, still within the 20 that
  // X.509 allows for a serial number.
  Serial s(16);
  do {
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) return fail(sslError("crypto/rand: cannot read"));
  } while (std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; }));
  return s;
}

// Certificates.

Result<ParsedCertificate> ParsedCertificate::fromDer(std::string_view der) {
  ParsedCertificate c;
  QRY_TRY(c.cert_, (parseDer<X509, d2i_X509, X509_free>(der, "x509: malformed certificate")));
  return c;
}

Result<ParsedCertificate> ParsedCertificate::fromPem(std::string_view pem) {
  QRY_TRY(auto der, pemBlock("CERTIFICATE", pem));
  return fromDer(der);
}

ParsedCertificate ParsedCertificate::of(X509* cert) {
  ParsedCertificate c;
  // This added reference is the one cert_ releases later, so the caller's own stays untouched.
  X509_up_ref(cert);
  c.cert_.reset(cert, X509_free);
  return c;
}

std::string ParsedCertificate::der() const { return cert_ ? toDer(i2d_X509, cert_.get()) : std::string(); }

std::string ParsedCertificate::serialHex() const {
  if (!cert_) return {};
  Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
  if (!bn) return {};
  // Each byte gives two digits, so a serial number of 10 reads "0A".
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

DistinguishedName ParsedCertificate::subject() const {
  return cert_ ? readName(X509_get_subject_name(cert_.get())) : DistinguishedName{};
}

AltNames ParsedCertificate::altNames() const { return cert_ ? detail::certificateAltNames(cert_.get()) : AltNames{}; }

SystemTime ParsedCertificate::notBefore() const {
  return cert_ ? detail::fromAsn1Time(X509_get0_notBefore(cert_.get())) : SystemTime{};
}

SystemTime ParsedCertificate::notAfter() const {
  return cert_ ? detail::fromAsn1Time(X509_get0_notAfter(cert_.get())) : SystemTime{};
}

PublicKey ParsedCertificate::publicKey() const {
  return cert_ ? PublicKey::adopt(X509_get_pubkey(cert_.get())) : PublicKey{};
}

Result<std::string> createCertificate(const CertificateTemplate& t, const PublicKey& subjectKey,
                                      const PrivateKey& signer, const ParsedCertificate* parent) {
  ERR_clear_error();
  if (subjectKey.empty() || signer.empty()) return fail("x509: missing key");
  if (t.serial.empty()) return fail("x509: no serial number given");
  Owned<X509, X509_free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(sslError("x509: cannot make certificate"));

  Owned<BIGNUM, BN_free> serial(BN_bin2bn(t.serial.data(), static_cast<int>(t.serial.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return fail(sslError("x509: invalid serial number"));
  }
  QRY_TRY(auto subject, buildName(t.subject));
  if (X509_set_subject_name(cert.get(), subject.get()) != 1) return fail(sslError("x509: invalid subject"));
  // An empty parent counts as none. Only the parent's name is used and its key is not compared
  // with `signer`, so the caller must pass the key that belongs to the parent.
  const X509_NAME* issuer = parent && !parent->empty() ? X509_get_subject_name(parent->get()) : subject.get();
  if (X509_set_issuer_name(cert.get(), issuer) != 1) return fail(sslError("x509: invalid issuer"));
  if (!setTime(X509_getm_notBefore(cert.get()), t.notBefore) || !setTime(X509_getm_notAfter(cert.get()), t.notAfter)) {
    return fail(sslError("x509: invalid validity"));
  }
  if (X509_set_pubkey(cert.get(), subjectKey.get()) != 1) return fail(sslError("x509: unsupported public key"));

  // Emptiness is judged on the built name, not the template's fields, because the subject may be
  // given in `der` alone.
  QRY_TRY(auto exts, certificateExtensions(t, X509_NAME_entry_count(subject.get()) == 0));
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    // The certificate gets a copy, so `exts` still frees its own. Position -1 appends, which keeps
    // the order.
    if (X509_add_ext(cert.get(), sk_X509_EXTENSION_value(exts.get(), i), -1) != 1) {
      return fail(sslError("x509: cannot add extension"));
    }
  }
  // Signing comes after every setter because the signature covers all those fields; a change made
  // later would invalidate it.
  if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) return fail(sslError("x509: signing failed"));
  std::string der = toDer(i2d_X509, cert.get());
  if (der.empty()) return fail(sslError("x509: cannot encode certificate"));
  return der;
}

// Signing requests.

Result<CertificateRequest> CertificateRequest::fromDer(std::string_view der) {
  CertificateRequest r;
  QRY_TRY(r.req_, (parseDer<X509_REQ, d2i_X509_REQ, X509_REQ_free>(der, "x509: malformed certificate request")));
  return r;
}

Result<CertificateRequest> CertificateRequest::fromPem(std::string_view pem) {
  QRY_TRY(auto der, pemBlock("CERTIFICATE REQUEST", pem));
  return fromDer(der);
}

std::string CertificateRequest::der() const { return req_ ? toDer(i2d_X509_REQ, req_.get()) : std::string(); }

DistinguishedName CertificateRequest::subject() const {
  return req_ ? readName(X509_REQ_get_subject_name(req_.get())) : DistinguishedName{};
}

AltNames CertificateRequest::altNames() const {
  if (!req_) return {};
  ExtensionsPtr exts(X509_REQ_get_extensions(req_.get()));
  // No extension list means no names. Clearing the queue keeps leftover reasons out of a later
  // error.
  if (!exts) {
    ERR_clear_error();
    return {};
  }
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  return detail::readAltNames(names.get());
}

PublicKey CertificateRequest::publicKey() const {
  return req_ ? PublicKey::adopt(X509_REQ_get_pubkey(req_.get())) : PublicKey{};
}

Status CertificateRequest::checkSignature() const {
  ERR_clear_error();
  PublicKey key = publicKey();
  // publicKey() is also empty when there is no request, so this test keeps a null request from
  // reaching X509_REQ_verify.
  if (key.empty() || X509_REQ_verify(req_.get(), key.get()) != 1) {
    return fail(sslError("x509: certificate request signature is invalid"));
  }
  return ok();
}

Result<std::string> createCertificateRequest(const CertificateRequestTemplate& t, const PrivateKey& key) {
  ERR_clear_error();
  if (key.empty()) return fail("x509: missing key");
  Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return fail(sslError("x509: cannot make certificate request"));
  }
  QRY_TRY(auto subject, buildName(t.subject));
  if (X509_REQ_set_subject_name(req.get(), subject.get()) != 1) return fail(sslError("x509: invalid subject"));
  // `key` is the whole pair, but only its public half is written into the request.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return fail(sslError("x509: unsupported public key"));

  ExtensionsPtr exts(sk_X509_EXTENSION_new_null());
  // Owns the extension in either outcome, as `add` does in certificateExtensions; freeing null
  // does nothing.
  auto push = [&](X509_EXTENSION* ext) {
    if (ext && sk_X509_EXTENSION_push(exts.get(), ext) > 0) return true;
    X509_EXTENSION_free(ext);
    return false;
  };
  if (!t.altNames.empty()) {
    QRY_TRY(auto names, buildAltNames(t.altNames));
    bool critical = X509_NAME_entry_count(subject.get()) == 0;
    if (!push(X509V3_EXT_i2d(NID_subject_alt_name, critical ? 1 : 0, names.get()))) {
      return fail(sslError("x509: cannot encode extensions"));
    }
  }
  for (const auto& e : t.extraExtensions) {
    QRY_TRY(X509_EXTENSION * ext, rawExtension(e));
    if (!push(ext)) return fail(sslError("x509: cannot encode extensions"));
  }
  // Skipped for an empty list, so a request without extensions carries no extension attribute at
  // all.
  if (sk_X509_EXTENSION_num(exts.get()) > 0 && X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
    return fail(sslError("x509: cannot add extensions"));
  }
  // The request is signed with the key it carries, which is what checkSignature verifies: it shows
  // that the requester holds the private half.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return fail(sslError("x509: signing failed"));
  std::string der = toDer(i2d_X509_REQ, req.get());
  if (der.empty()) return fail(sslError("x509: cannot encode certificate request"));
  return der;
}

// PEM.

std::string pemEncode(std::string_view type, std::string_view der) {
  auto bio = detail::memBio();
  std::string name(type);
  // The type is copied because OpenSSL needs a zero-terminated string. An empty header string
  // writes no header lines.
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "", bytes(der), static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  return detail::bioText(bio.get());
}

Result<std::string> pemDecode(std::string_view type, std::string_view text) { return pemBlock(type, text); }

}  // namespace qrytide::platform
