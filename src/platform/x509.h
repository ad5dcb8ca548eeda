// Certificates with their private keys, as plain values: load them from PEM
// text or files, write them back as PEM, and read the names they cover.
// OpenSSL types stay behind opaque pointers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct x509_st;
struct evp_pkey_st;

namespace qrytide::platform {

class Certificate {
 public:
  // The leaf first, then the chain, as one PEM text; the key as PEM (PKCS#8
  // or traditional form, ECDSA or RSA).
  static Result<Certificate> fromPem(std::string_view certPem, std::string_view keyPem);
  static Result<Certificate> loadFiles(const std::string& certPath, const std::string& keyPath);
  // Takes ownership of one reference to each object.
  static Certificate adopt(x509_st* leaf, std::vector<x509_st*> chain, evp_pkey_st* key);

  // The leaf and chain in PEM, and the private key in PKCS#8 PEM.
  std::string certificatePem() const;
  std::string privateKeyPem() const;

  // DNS names of the subject alternative name extension.
  std::vector<std::string> dnsNames() const;
  std::chrono::system_clock::time_point notAfter() const;

  x509_st* leaf() const { return leaf_.get(); }
  const std::vector<std::shared_ptr<x509_st>>& chain() const { return chain_; }
  evp_pkey_st* key() const { return key_.get(); }

 private:
  std::shared_ptr<x509_st> leaf_;
  std::vector<std::shared_ptr<x509_st>> chain_;
  std::shared_ptr<evp_pkey_st> key_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// The first PEM block of the text, as it came (its type and headers, without
// what follows it), when it is an X.509 certificate that covers the host: a
// DNS name of its alternative names (a whole-label wildcard included) or an
// IP entry for an address; the subject's common name does not count. Fails
// with `noBlock` when the text holds no PEM block, "x509: malformed
// certificate", or "x509: certificate is valid for a, b, not host".
Result<std::string> certificateBlockFor(std::string_view host, std::string_view text, std::string noBlock);

// The text of the OpenSSL error queue ("" when empty), emptying it.
std::string takeOpenSslErrors();

}  // namespace qrytide::platform
