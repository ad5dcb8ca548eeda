// Certificates and keys from PEM text, as a user-supplied certificate, a
// stored certificate, an issued chain and an ACME account key are read. The
// first byte picks what the input is:
//   0  a certificate chain, paired with our own key
//   1  a private key, paired with our own certificate
//   2  "<chain>\n\n\n<key>": both from the input
//   3  an issued chain's leaf, with every field the certificate manager reads
//   4  an account key (P-256 only)
//   5  a PEM block of any type, and a signing request
#include <chrono>

#include "harness.h"
#include "platform/jose/jose.h"
#include "platform/x509.h"
#include "platform/x509_build.h"

namespace qrytide::fuzz {
namespace {

namespace p = platform;

// A key and a certificate of our own, made once per run.
struct Own {
  std::string keyPem;
  std::string certPem;
};

const Own& own() {
  static const Own o = [] {
    auto key = p::PrivateKey::generateP256().value();
    auto now = std::chrono::system_clock::now();
    p::CertificateTemplate t{.serial = p::randomSerial().value(),
                             .subject = {.commonName = "fuzz.test"},
                             .notBefore = now,
                             .notAfter = now + std::chrono::hours(24),
                             .keyUsage = p::KeyUsage::kDigitalSignature,
                             .altNames = {.dns = {"fuzz.test"}}};
    auto der = p::createCertificate(t, key.publicKey(), key).value();
    return Own{key.ecPem().value(), p::pemEncode("CERTIFICATE", der)};
  }();
  return o;
}

void pair(std::string_view certPem, std::string_view keyPem) {
  auto c = p::Certificate::fromPem(certPem, keyPem);
  if (!c) return;
  (void)c->dnsNames();
  (void)c->notAfter();
  auto again = p::Certificate::fromPem(c->certificatePem(), c->privateKeyPem());
  check(again.has_value(), "a certificate written as PEM does not read back");
  check(again->dnsNames() == c->dnsNames(), "a certificate's names changed through PEM");
}

}  // namespace

void pem(Input in) {
  const std::uint8_t mode = takeByte(in) % 6;
  std::string_view all = text(in);
  switch (mode) {
    case 0:
      pair(all, own().keyPem);
      break;
    case 1:
      pair(own().certPem, all);
      break;
    case 2: {
      std::size_t cut = all.find("\n\n\n");
      if (cut != std::string_view::npos) pair(all.substr(0, cut), all.substr(cut + 3));
      break;
    }
    case 3:
      if (auto leaf = p::ParsedCertificate::fromPem(all)) {
        (void)leaf->serialHex();
        (void)leaf->subject();
        (void)leaf->altNames();
        (void)leaf->notBefore();
        (void)leaf->notAfter();
        (void)leaf->publicKey().der();
        (void)leaf->der();
      }
      break;
    case 4:
      if (auto key = p::jose::EcKey::fromPem(all)) {
        (void)key->publicJwk().thumbprint();
        check(p::jose::EcKey::fromPem(key->pem()).has_value(), "an account key written as PEM does not read back");
      }
      break;
    default:
      (void)p::pemDecode("CERTIFICATE", all);
      if (auto csr = p::CertificateRequest::fromPem(all)) {
        (void)csr->subject();
        (void)csr->altNames();
        (void)csr->publicKey().der();
      }
      (void)p::PrivateKey::fromPem(all);
      break;
  }
}

}  // namespace qrytide::fuzz
