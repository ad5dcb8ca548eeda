// The issuer seam of the certificate manager: something that turns a
// certificate signing request into a certificate. An ACME issuer talks to its
// certificate authority, so every operation is awaitable; the self-signed
// issuer answers at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/wait.h"
#include "platform/x509_build.h"

namespace qrytide::certloom {

// What an issuer gives back: the certificate (and any chain) as PEM text.
struct IssuedCertificate {
  std::string Certificate;
};

// A stored certificate as a revocation names it.
struct CertificateResource {
  std::vector<std::string> SANs;
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
};

class Issuer {
 public:
  virtual ~Issuer() = default;

  // The name of this issuer's part of the manager's storage.
  virtual std::string IssuerKey() const = 0;
  // Issues a certificate for the request; `ctx` cancels a pending exchange.
  virtual platform::Task<platform::Result<IssuedCertificate>> Issue(platform::CancelToken ctx,
                                                                    platform::CertificateRequest csr) = 0;
  // Refuses names this issuer cannot serve, before any request is made.
  virtual platform::Task<platform::Status> PreCheck(platform::CancelToken ctx, std::vector<std::string> names,
                                                    bool interactive) = 0;
  virtual platform::Task<platform::Status> Revoke(platform::CancelToken ctx, CertificateResource cert,
                                                  int reason) = 0;
};

using IssuerPtr = std::shared_ptr<Issuer>;

}  // namespace qrytide::certloom
