/*
 * Signs certificate requests in memory, with a key and certificate that init makes. init has to
 * succeed first, because issue signs with CAKey and passes CA as the signer. The awaitable methods
 * ignore their cancel token and answer through the synchronous issue and preCheck; Revoke succeeds
 * without doing any work.
 */
#include "certloom/ssc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "platform/ip.h"

namespace qrytide::certloom {

namespace p = platform;

// CA, CAKey and Lifespan are assigned only after the steps that can fail, so a failed init leaves
// the object as it was.
p::Status sscIssuer::init(std::string_view name) {
  QRY_TRY(auto key, p::PrivateKey::generateP256());
  QRY_TRY(auto serial, p::randomSerial());
  auto now = std::chrono::system_clock::now();
  p::CertificateTemplate tmpl{
      .serial = std::move(serial),
      .subject = {.organization = {std::string(name)}},
      .notBefore = now,
      .notAfter = now + kSscAuthorityLifespan.chrono(),
      .keyUsage = p::KeyUsage::kDigitalSignature,
      .extKeyUsage = {p::ExtKeyUsage::serverAuth},
      // Present but not an authority: nothing here ever verifies a chain to it.
      .basicConstraints = p::BasicConstraints{.isCA = false},
      .altNames = {.dns = {std::string(kSscIssuerKey)}},
  };
  QRY_TRY(auto der, p::createCertificate(tmpl, key.publicKey(), key));
  if (p::pemEncode("CERTIFICATE", der).empty()) return p::fail("Failed to encode certificate to PEM");
  // The DER is parsed back because issue later hands the signer to createCertificate as a parsed
  // certificate.
  QRY_TRY(auto ca, p::ParsedCertificate::fromDer(der));
  CA = std::move(ca);
  CAKey = std::move(key);
  Lifespan = kSscLifespan;
  return p::ok();
}

p::Result<IssuedCertificate> sscIssuer::issue(const p::CertificateRequest& csr) const {
  QRY_TRY(auto serial, p::randomSerial());
  auto now = std::chrono::system_clock::now();
  p::CertificateTemplate tmpl{
      .serial = std::move(serial),
      .subject = csr.subject(),
      .notBefore = now,
      .notAfter = now + Lifespan.chrono(),
      .keyUsage = p::KeyUsage::kDigitalSignature | p::KeyUsage::kKeyEncipherment,
      .extKeyUsage = {p::ExtKeyUsage::serverAuth, p::ExtKeyUsage::clientAuth},
      .altNames = csr.altNames(),
  };
  QRY_TRY(auto der, p::createCertificate(tmpl, csr.publicKey(), CAKey, &CA));
  return IssuedCertificate{.Certificate = p::pemEncode("CERTIFICATE", der)};
}

p::Status sscIssuer::preCheck(const std::vector<std::string>& names) const {
  if (!SSCForIP) return p::ok();
  std::vector<std::string> refused;
  for (const auto& n : names) {
    if (!p::isIpAddress(n)) refused.push_back(n);
  }
  if (refused.empty()) return p::ok();
  return p::fail(fmt::format(
      "cannot create certificate for [{}]: SSCForIP is enabled but these are not valid IP addresses",
      fmt::join(refused, " ")));
}

p::Task<p::Result<IssuedCertificate>> sscIssuer::Issue(p::CancelToken, p::CertificateRequest csr) {
  co_return issue(csr);
}

p::Task<p::Status> sscIssuer::PreCheck(p::CancelToken, std::vector<std::string> names, bool) {
  co_return preCheck(names);
}

p::Task<p::Status> sscIssuer::Revoke(p::CancelToken, CertificateResource, int) { co_return p::ok(); }

}  // namespace qrytide::certloom
