// Making keys, certificates and certificate signing requests, and reading
// them back: P-256 keys, random serial numbers, subjects, validity, key
// usages, basic constraints, subject alternative names of four kinds, extra
// extensions, ECDSA-SHA256 signatures and PEM. Self-signed and CA-signed
// certificates, ACME requests and challenge certificates are all made here.
//
//   auto key = PrivateKey::generateP256();
//   CertificateTemplate t{.serial = *randomSerial(), .subject = {.commonName = "a.test"},
//                         .notBefore = now, .notAfter = now + 90 * 24h,
//                         .keyUsage = KeyUsage::kDigitalSignature,
//                         .altNames = {.dns = {"a.test"}}};
//   auto der = createCertificate(t, key->publicKey(), *key);   // self-signed
//   std::string pem = pemEncode("CERTIFICATE", *der);
//
// OpenSSL types stay behind opaque pointers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/x509.h"

struct X509_req_st;

namespace qrytide::platform {

using SystemTime = std::chrono::system_clock::time_point;

// A public key (of a certificate or a signing request, or of a private key).
class PublicKey {
 public:
  PublicKey() = default;
  // Takes ownership of one reference.
  static PublicKey adopt(evp_pkey_st* key);
  // The SubjectPublicKeyInfo in DER.
  std::string der() const;
  bool empty() const { return !key_; }
  evp_pkey_st* get() const { return key_.get(); }
  friend bool operator==(const PublicKey& a, const PublicKey& b);

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// A private key with its public half.
class PrivateKey {
 public:
  PrivateKey() = default;
  // A new ECDSA key on the P-256 curve from the system's random source.
  static Result<PrivateKey> generateP256();
  // Any PEM private key form OpenSSL reads (SEC 1, PKCS#8, PKCS#1).
  static Result<PrivateKey> fromPem(std::string_view pem);
  // Takes ownership of one reference.
  static PrivateKey adopt(evp_pkey_st* key);

  // "EC PRIVATE KEY" PEM (SEC 1, RFC 5915) of an EC key.
  Result<std::string> ecPem() const;
  PublicKey publicKey() const;
  bool empty() const { return !key_; }
  evp_pkey_st* get() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// Subject alternative names; IP addresses in their text form ("127.0.0.1",
// "::1").
struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> emails;
  std::vector<std::string> ips;
  std::vector<std::string> uris;
  bool empty() const { return dns.empty() && emails.empty() && ips.empty() && uris.empty(); }
  friend bool operator==(const AltNames&, const AltNames&) = default;
};

// A subject or issuer name. Written from its fields (organisation before
// common name, empty fields left out), or, when `der` is set, exactly as that
// DER encoding says, so that a request's whole subject can be copied.
struct DistinguishedName {
  std::string commonName;
  std::vector<std::string> organization;
  std::string der;
};

// X.509 bounds a common name at 64 characters.
inline constexpr std::size_t kMaxCommonName = 64;

// The subject of a server certificate or signing request for one name: the
// name as common name, or no common name when it is longer than one may be
// (the subject alternative names carry it in either case).
DistinguishedName serverSubject(std::string_view name);

// A certificate's serial number: the big-endian bytes of a positive integer.
using Serial = std::vector<std::uint8_t>;

// Uniform in [1, 2^128): 128 random bits, drawn again when all are zero (a
// serial number must be positive).
Result<Serial> randomSerial();

// Key usage bits, combined with |.
namespace KeyUsage {
inline constexpr unsigned kDigitalSignature = 1u << 0;
inline constexpr unsigned kKeyEncipherment = 1u << 2;
inline constexpr unsigned kCertSign = 1u << 5;
inline constexpr unsigned kCRLSign = 1u << 6;
}  // namespace KeyUsage

enum class ExtKeyUsage { serverAuth, clientAuth };

struct BasicConstraints {
  bool isCA = false;
};

// An extension given as its dotted object identifier and the DER of its
// value (the content of extnValue).
struct Extension {
  std::string oid;
  bool critical = false;
  std::string value;
};

struct CertificateTemplate {
  Serial serial;
  DistinguishedName subject;
  SystemTime notBefore;
  SystemTime notAfter;  // both written to the second
  unsigned keyUsage = 0;  // none: no key usage extension
  std::vector<ExtKeyUsage> extKeyUsage;
  std::optional<BasicConstraints> basicConstraints;  // none: no extension
  AltNames altNames;  // critical when the subject is empty
  std::vector<Extension> extraExtensions;
};

// A certificate read from DER or PEM, without a key.
class ParsedCertificate {
 public:
  ParsedCertificate() = default;
  static Result<ParsedCertificate> fromDer(std::string_view der);
  // The first "CERTIFICATE" block of the text.
  static Result<ParsedCertificate> fromPem(std::string_view pem);
  // Shares the object (takes no ownership of the caller's reference).
  static ParsedCertificate of(x509_st* cert);

  std::string der() const;
  // Upper-case hexadecimal digits of the serial number, as OpenSSL prints it.
  std::string serialHex() const;
  DistinguishedName subject() const;
  AltNames altNames() const;
  SystemTime notBefore() const;
  SystemTime notAfter() const;
  PublicKey publicKey() const;
  bool empty() const { return !cert_; }
  x509_st* get() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

// Signs the template for `subjectKey` with `signer` (ECDSA with SHA-256 for
// an EC key) and returns the certificate's DER. The issuer name is parent's
// subject, or the template's own subject when there is no parent
// (self-signed).
Result<std::string> createCertificate(const CertificateTemplate& tmpl, const PublicKey& subjectKey,
                                      const PrivateKey& signer, const ParsedCertificate* parent = nullptr);

struct CertificateRequestTemplate {
  DistinguishedName subject;
  AltNames altNames;
  std::vector<Extension> extraExtensions;
};

// A certificate signing request read from DER or PEM.
class CertificateRequest {
 public:
  CertificateRequest() = default;
  static Result<CertificateRequest> fromDer(std::string_view der);
  // The first "CERTIFICATE REQUEST" block of the text.
  static Result<CertificateRequest> fromPem(std::string_view pem);

  std::string der() const;
  // The subject, with `der` set to its whole encoding.
  DistinguishedName subject() const;
  AltNames altNames() const;
  PublicKey publicKey() const;
  // Whether the request is signed by the key it carries.
  Status checkSignature() const;
  X509_req_st* get() const { return req_.get(); }

 private:
  std::shared_ptr<X509_req_st> req_;
};

// Signs a request for `key` and returns its DER.
Result<std::string> createCertificateRequest(const CertificateRequestTemplate& tmpl, const PrivateKey& key);

// One PEM block of the type ("" when encoding fails).
std::string pemEncode(std::string_view type, std::string_view der);
// The bytes of the first PEM block of the type in the text.
Result<std::string> pemDecode(std::string_view type, std::string_view text);

}  // namespace qrytide::platform
