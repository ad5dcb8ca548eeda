// Answering the authority's validations in process: HTTP-01 requests on
// /.well-known/acme-challenge/ and TLS-ALPN-01 handshakes offering
// "acme-tls/1".
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "certloom/acme_impl.h"
#include "platform/http/url.h"
#include "platform/x509_build.h"

namespace qrytide::certloom {

namespace p = platform;
namespace http = platform::http;
using namespace acme;

namespace {

// Answers both kinds of validation from the pending entries in memory, without contacting the
// authority. Each lookup goes through lowerHost, so entries must be keyed by lower-case host
// without a port. For HTTP-01, answerHttp writes only after method, path prefix, host and token
// have all matched, which lets the handler pass other requests on untouched. For TLS-ALPN-01, a
// hello is matched by protocol and server name, and tlsAlpnCertificate builds the kind of
// certificate it is answered with.
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
// id-pe-acmeIdentifier.
constexpr std::string_view kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
// A challenge certificate is only looked at during the validation.
constexpr std::chrono::hours kChallengeCertValidity{24 * 7};


}  // namespace

namespace acme {

// Both "Example.COM:8080" and "example.com" give "example.com", so the port and the case a client
// sends do not affect the lookup.
std::string lowerHost(std::string_view hostHeader) {
  http::Url u;
  u.host = std::string(hostHeader);
  std::string host = u.hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

p::Result<p::CertificatePtr> tlsAlpnCertificate(const std::string& name, std::string_view keyAuthorization) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  // The extension's value is the DER OCTET STRING of the digest.
  std::string value = {0x04, static_cast<char>(SHA256_DIGEST_LENGTH)};
  // The length is passed explicitly because the digest may contain zero bytes. The value ends up
  // 34 bytes long: tag, length and 32 bytes of digest.
  value.append(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);

  QRY_TRY(auto key, p::PrivateKey::generateP256());
  QRY_TRY(auto serial, p::randomSerial());
  auto now = std::chrono::system_clock::now();
  // With notBefore an hour back, a peer whose clock runs slightly slow still finds the certificate
  // valid. The whole window is 1 + 168 = 169 hours.
  p::CertificateTemplate tmpl{
      .serial = std::move(serial),
      .subject = p::serverSubject(name),
      .notBefore = now - std::chrono::hours(1),
      .notAfter = now + kChallengeCertValidity,
      .keyUsage = p::KeyUsage::kDigitalSignature,
      .extKeyUsage = {p::ExtKeyUsage::serverAuth},
      .altNames = {.dns = {name}},
      .extraExtensions = {{.oid = std::string(kAcmeIdentifierOid), .critical = true, .value = std::move(value)}},
  };
  // Signing with the same key whose public half is certified makes the certificate self-signed.
  QRY_TRY(auto der, p::createCertificate(tmpl, key.publicKey(), key));
  QRY_TRY(auto keyPem, key.ecPem());
  QRY_TRY(auto cert, p::Certificate::fromPem(p::pemEncode("CERTIFICATE", der), keyPem));
  return std::make_shared<const p::Certificate>(std::move(cert));
}

}  // namespace acme

namespace {

// Taking self by value keeps the pending answers alive while the write is suspended; w and r are
// references and must outlive the task.
p::Task<bool> answerHttp(std::shared_ptr<AcmeIssuer::Impl> self, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") co_return false;
  std::string_view path = r.url.path;
  if (!path.starts_with(kChallengePath)) co_return false;
  auto host = self->answers.http.find(lowerHost(r.host));
  if (host == self->answers.http.end()) co_return false;
  // Everything after the prefix counts as the token, so a path ending in "abc/x" looks up "abc/x"
  // and not "abc".
  auto answer = host->second.find(std::string(path.substr(kChallengePath.size())));
  if (answer == host->second.end()) co_return false;
  std::string body = answer->second;  // the entry may go while we write
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(200);
  (void)co_await w.write(body);
  co_return true;
}

}  // namespace

p::Task<bool> AcmeIssuer::HandleHTTPChallenge(http::ResponseWriter& w, http::Request& r) {
  return answerHttp(impl_, w, r);
}

http::HandlerPtr AcmeIssuer::HTTPChallengeHandler(http::HandlerPtr next) {
  // The handler keeps the issuer's state alive, not the issuer.
  return http::handlerFunc([state = impl_, next](http::ResponseWriter& w, http::Request& r) -> p::Task<p::Status> {
    if (co_await answerHttp(state, w, r)) co_return p::ok();
    if (next) co_return co_await next->serveHttp(w, r);
    w.writeHeader(404);
    co_return p::ok();
  });
}

p::CertificatePtr AcmeIssuer::TLSALPNCertificate(const p::ClientHello& hello) const {
  // Ordinary clients never get the self-signed challenge certificate, even while a validation for
  // their host is pending.
  if (std::find(hello.alpn.begin(), hello.alpn.end(), kAcmeTlsAlpn) == hello.alpn.end()) return nullptr;
  auto it = impl_->answers.tlsAlpn.find(lowerHost(hello.serverName));
  return it == impl_->answers.tlsAlpn.end() ? nullptr : it->second;
}

}  // namespace qrytide::certloom
