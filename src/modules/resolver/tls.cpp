/*
 * Builds the TLS-terminating server of a site. newTLSResolver picks the certificate source from
 * the rule, and either source ends up as the certificate callback of a TlsServerConfig, which is
 * asked during handshakes. A key pair is read before its resolver exists, so a bad file fails the
 * construction; an ACME certificate is looked up per handshake, so its errors appear only then.
 * init() starts the server as the last step before the resolver is handed out.
 */
#include "modules/resolver/tls.h"

#include <fmt/format.h>

#include <filesystem>

#include "modules/acme/acme.h"
#include "modules/trace/trace.h"
#include "platform/quote.h"

namespace qrytide::resolver {

using platform::Result;
using platform::Task;

namespace {

constexpr RuleServerTexts kTlsTexts{
    .wrongFlow = "flow passed to TLSResolver is not one that was set",
    .access = "[tls]: {}",
    .panic =
        "{}: [tls-serveHTTP] recovered from panic in "
        "TLSResolver.ServeHTTP() - {}",
    .finished = "[tls-serveHTTP]: finished processing chain",
};

// The certificate manager's handshake lookup, with a debug line before and
// after each handshake.
platform::CertificateCallback loggedAcmeLookup(platform::CertificateCallback lookup) {
  return [lookup = std::move(lookup)](const platform::ClientHello& hello) -> Task<Result<platform::CertificatePtr>> {
    trace::Debugf("[tls-acme-clientHello]: server name '{}'", hello.serverName);
    auto cert = co_await lookup(hello);
    if (!cert) {
      trace::Debugf("[acme]: '{}' GetCertificate() finished with error '{}'", hello.serverName, cert.error().message());
    } else {
      // Logs whether the pointer is set, not the certificate: a lookup that succeeds with a null
      // pointer prints false.
      trace::Debugf("[acme]: '{}' GetCertificate() retrieved cert - '{}'", hello.serverName, *cert != nullptr);
    }
    co_return cert;
  };
}

platform::Error loadError(const std::string& reason) {
  trace::Errorf("Error: loading certificates - {}", reason);
  return platform::Error(fmt::format("error loading certificate and key - {}", reason));
}

}  // namespace

TLSResolver::TLSResolver(platform::Executor ex, HttpRule rule, platform::TlsServerConfig tlsConfig)
    : RuleServer(std::move(ex), std::move(rule), kTlsPort, kTlsTexts), tlsConfig_(std::move(tlsConfig)) {}

// The challenge handler wraps the forwarder, so it has to be in place before start(). If there is
// none, the forwarder serves alone. tlsConfig_ is not moved from, which keeps tlsConfig() valid
// afterwards.
void TLSResolver::init() {
  platform::http::HandlerPtr handler = forwarder();
  if (service() && service()->UseLetsEnc) {
    if (auto challenges = acme::GetChallengeHandle(handler)) handler = std::move(challenges);
  }
  start(tlsConfig_, std::move(handler));
}

std::shared_ptr<TLSResolver> newAcmeTLSResolver(platform::Executor ex, HttpRule rule) {
  acme::Init();
  auto cfg = acme::CertConfig();
  // Must run before rule is moved into the resolver below.
  cfg->domainList().Add({rule->Domain});
  platform::TlsServerConfig tls = cfg->TLSConfig();
  tls.certificate = loggedAcmeLookup(std::move(tls.certificate));
  tls.alpn = {"http/1.1", "acme-tls/1"};
  return std::make_shared<TLSResolver>(std::move(ex), std::move(rule), std::move(tls));
}

// The check is lexical and opens no file. Normalizing a relative path gathers any surplus ".." at
// the front, so testing the first component is enough: "certs/../site.pem" becomes "site.pem" and
// passes, "certs/../../site.pem" becomes "../site.pem" and is refused. An empty path is refused
// too. The result joins dir with the path as written, not the normalized form.
Result<std::string> keyPairPath(const std::string& dir, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path rel(path);
  if (rel.is_absolute()) return platform::fail(fmt::format("path {} is absolute", platform::quote(path)));
  fs::path normal = rel.lexically_normal();
  if (normal.empty() || *normal.begin() == "..") {
    return platform::fail(fmt::format("path {} leaves the configuration folder", platform::quote(path)));
  }
  return fmt::format("{}{}{}", dir, '/', path);
}

Result<platform::Certificate> loadKeyPair(const std::string& dir, const std::string& ca,
                                          const std::string& privateKey) {
  // Both paths are checked before either file is read.
  QRY_TRY(auto certPath, keyPairPath(dir, ca));
  QRY_TRY(auto keyPath, keyPairPath(dir, privateKey));
  return platform::Certificate::loadFiles(certPath, keyPath);
}

Task<Result<std::shared_ptr<TLSResolver>>> newCustomTLSResolver(platform::Executor ex, HttpRule rule) {
  // Copied for the worker: it touches neither the configuration nor the rule.
  // Named: g++ 12 destroys a temporary inside co_await twice.
  auto load = [dir = DefaultConfig().DirPath, ca = rule->CA, key = rule->PrivateKey] {
    return loadKeyPair(dir, ca, key);
  };
  auto pair = co_await platform::offload(std::move(load));
  if (!pair) co_return platform::fail(loadError(pair.error().message()));

  // One certificate object is shared by all handshakes of this resolver. The callback owns its
  // reference and a copy of the domain, since rule is moved away below.
  auto cert = std::make_shared<const platform::Certificate>(std::move(*pair));
  platform::TlsServerConfig tls;
  tls.certificate =
      [cert, domain = rule->Domain](const platform::ClientHello& hello) -> Task<Result<platform::CertificatePtr>> {
    trace::Debugf("[tls-custom-clientHello]: {}", hello.serverName);
    // A client that sends no server name is refused even if the rule's domain is empty. The
    // comparison is exact, so "Example.com" does not match "example.com".
    if (!hello.serverName.empty() && hello.serverName == domain) co_return cert;
    trace::Warnf("[tls-custom-clietnHello]: no match for {}", hello.serverName);
    co_return platform::fail("invalid domain requested for TLS resolver");
  };
  co_return std::make_shared<TLSResolver>(std::move(ex), std::move(rule), std::move(tls));
}

// ACME wins when a rule has both sources; a key pair counts only with both paths set. A null rule
// falls through to the error. On failure no server has been started.
Task<Result<std::shared_ptr<TLSResolver>>> newTLSResolver(platform::Executor ex, HttpRule rule) {
  std::shared_ptr<TLSResolver> resolver;
  if (rule && rule->UseLetsEnc) {
    resolver = newAcmeTLSResolver(std::move(ex), std::move(rule));
  } else if (rule && !rule->CA.empty() && !rule->PrivateKey.empty()) {
    auto made = co_await newCustomTLSResolver(std::move(ex), std::move(rule));
    if (!made) co_return platform::fail(made.error());
    resolver = std::move(*made);
  } else {
    co_return platform::fail("http service fields/properties don't indicate TLS support");
  }
  resolver->init();
  co_return resolver;
}

}  // namespace qrytide::resolver
