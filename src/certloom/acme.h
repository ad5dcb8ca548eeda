// The ACME issuer: obtains certificates from one ACME certificate authority
// (RFC 8555) for the manager. It keeps its account (key and URL) in the
// manager's storage, answers the authority's HTTP-01 and TLS-ALPN-01
// validations in process, and waits only on loop timers; the HTTP exchanges
// run on the worker pool.
//
//   AcmeSettings s;                                  // the public authorities
//   auto le = std::make_shared<AcmeIssuer>(s, s.directories[0], "certs", "");
//   auto cert = co_await le->Issue(ctx, csr);        // PEM chain, leaf first
//   handler = le->HTTPChallengeHandler(handler);     // answers /.well-known/acme-challenge/
//   tls.certificate: le->TLSALPNCertificate(hello)   // for "acme-tls/1" hellos
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certloom/issuer.h"
#include "platform/http/request.h"
#include "platform/tls.h"

namespace qrytide::certloom {

inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kZeroSslDirectory = "https://acme.zerossl.com/v2/DV90";

inline constexpr std::string_view kHttp01 = "http-01";
inline constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";
// The application protocol of TLS-ALPN-01 validation handshakes.
inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";

// One issuance, from the new order to the certificate, ends within this:
// a silent or stalling authority must not hold a handshake for ever.
inline constexpr std::chrono::minutes kAcmeIssueLimit{3};
// One HTTP exchange with the authority.
inline constexpr std::chrono::seconds kAcmeRequestTimeout{30};

// External account binding credentials an authority hands out (a key ID and
// a base64url HMAC key).
struct ExternalAccountBinding {
  std::string keyId;
  std::string hmacKey;
};

// Everything the ACME code reads about the authorities it talks to.
struct AcmeSettings {
  // Directory URLs, in the order the manager tries them.
  std::vector<std::string> directories{std::string(kLetsEncryptDirectory), std::string(kZeroSslDirectory)};
  // PEM file of the roots that authenticate the authorities; empty: the system's.
  std::string caFile;
  // Binding credentials per directory URL; directories without an entry have none.
  std::map<std::string, ExternalAccountBinding> eab;
  // Challenge types in order of preference.
  std::vector<std::string> challenges{std::string(kHttp01), std::string(kTlsAlpn01)};
};

// The account as this issuer knows it.
struct AcmeAccount {
  std::string url;  // the account's URL (the "kid" of signed requests)
  std::string status;
  std::vector<std::string> contact;
};

// The window in which the authority suggests renewing a certificate.
struct RenewalInfo {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::string explanationUrl;
};

class AcmeIssuer final : public Issuer {
 public:
  // The issuer for `directory`; its account lives under `storage`; `email`
  // ("" for none) becomes the account's contact.
  AcmeIssuer(AcmeSettings settings, std::string directory, std::string storage, std::string email);
  ~AcmeIssuer() override;
  AcmeIssuer(const AcmeIssuer&) = delete;
  AcmeIssuer& operator=(const AcmeIssuer&) = delete;

  const std::string& directory() const;

  // The directory URL as a folder name ("acme-v02.api.letsencrypt.org-directory").
  std::string IssuerKey() const override;
  // Orders a certificate for the request's DNS names and returns the chain
  // as PEM, leaf first.
  platform::Task<platform::Result<IssuedCertificate>> Issue(platform::CancelToken ctx,
                                                            platform::CertificateRequest csr) override;
  // Refuses IP addresses and empty names: only DNS names are ordered.
  platform::Task<platform::Status> PreCheck(platform::CancelToken ctx, std::vector<std::string> names,
                                            bool interactive) override;
  // Asks the authority to revoke the resource's leaf with the reason code.
  platform::Task<platform::Status> Revoke(platform::CancelToken ctx, CertificateResource cert, int reason) override;

  // The account, registered first when there is none yet.
  platform::Task<platform::Result<AcmeAccount>> GetAccount(platform::CancelToken ctx);
  // The authority's renewal window for the certificate; none when its
  // directory offers no renewal information.
  platform::Task<platform::Result<std::optional<RenewalInfo>>> GetRenewalInfo(platform::CancelToken ctx,
                                                                              CertificateResource cert);

  // Answers GET /.well-known/acme-challenge/<token> for a token pending on the
  // request's host; otherwise returns false having written nothing.
  platform::Task<bool> HandleHTTPChallenge(platform::http::ResponseWriter& w, platform::http::Request& r);
  // `next` behind the challenge answer (404 for other requests when null).
  platform::http::HandlerPtr HTTPChallengeHandler(platform::http::HandlerPtr next);
  // The TLS-ALPN-01 certificate for a hello that offers "acme-tls/1" and names
  // a host with a pending validation; null otherwise.
  platform::CertificatePtr TLSALPNCertificate(const platform::ClientHello& hello) const;

  // The machinery (acme_impl.h), shared with the handlers and tasks it starts.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qrytide::certloom
