// The self-signed issuer: signs certificates with an authority of its own
// that lives only in memory (a new one each time the process starts), for
// when no public authority is to be asked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "certloom/issuer.h"
#include "platform/timefmt.h"

namespace qrytide::certloom {

// The storage key of the self-signed issuer, also the authority's DNS name.
inline constexpr std::string_view kSscIssuerKey = "selfsignedissuer";
// How long the authority and the certificates it issues are valid.
inline constexpr platform::Duration kSscAuthorityLifespan = std::chrono::hours(24 * 365);
inline constexpr platform::Duration kSscLifespan = std::chrono::hours(24 * 90);

class sscIssuer final : public Issuer {
 public:
  platform::ParsedCertificate CA;
  platform::PrivateKey CAKey;
  platform::Duration Lifespan;
  // Only IP addresses are accepted as names.
  bool SSCForIP = false;

  // Makes the authority: organisation `name`, valid for a year from now.
  platform::Status init(std::string_view name);

  std::string IssuerKey() const override { return std::string(kSscIssuerKey); }
  // The request's subject and names, valid for Lifespan, signed by CA; one
  // PEM block, no chain.
  platform::Task<platform::Result<IssuedCertificate>> Issue(platform::CancelToken ctx,
                                                            platform::CertificateRequest csr) override;
  platform::Task<platform::Status> PreCheck(platform::CancelToken ctx, std::vector<std::string> names,
                                            bool interactive) override;
  // Nothing is published, so there is nothing to revoke.
  platform::Task<platform::Status> Revoke(platform::CancelToken ctx, CertificateResource cert, int reason) override;

  // The synchronous forms of Issue and PreCheck.
  platform::Result<IssuedCertificate> issue(const platform::CertificateRequest& csr) const;
  platform::Status preCheck(const std::vector<std::string>& names) const;
};

}  // namespace qrytide::certloom
