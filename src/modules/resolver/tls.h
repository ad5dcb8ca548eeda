// The TLS resolvers of a site's port-443 flow: the rule's HTTP server (as
// in http.h) behind TLS termination, with certificates from the ACME
// automation or from a key pair the user supplied for the rule. TLS passed
// through untouched is a port resolver instead (port.h).
//
//   auto site = co_await newTLSResolver(ex, rule);   // or why it cannot be
//   if (site) co_await (*site)->Resolve(flowID, stream);
#pragma once

#include <memory>
#include <string>

#include "modules/resolver/http.h"
#include "platform/error.h"
#include "platform/tls.h"
#include "platform/x509.h"

namespace qrytide::resolver {

class TLSResolver final : public RuleServer {
 public:
  // Use newTLSResolver.
  TLSResolver(platform::Executor ex, HttpRule rule, platform::TlsServerConfig tlsConfig);
  // Serves at once: the chain behind TLS with the rule's settings, behind the
  // ACME challenge handler for an ACME rule.
  void init();
  const platform::TlsServerConfig& tlsConfig() const { return tlsConfig_; }

 private:
  platform::TlsServerConfig tlsConfig_;
};

// An ACME rule's resolver (newAcmeTLSResolver), else a key-pair rule's
// (newCustomTLSResolver), else "http service fields/properties don't
// indicate TLS support".
platform::Task<platform::Result<std::shared_ptr<TLSResolver>>> newTLSResolver(platform::Executor ex, HttpRule rule);

// Certificates obtained on demand from the process's ACME configuration (made
// here when it does not exist yet), which the rule's domain joins; offers
// "http/1.1", then "acme-tls/1" for TLS-ALPN-01 challenges. Never fails.
std::shared_ptr<TLSResolver> newAcmeTLSResolver(platform::Executor ex, HttpRule rule);

// The rule's own certificate ("ca") and key ("privateKey"), paths relative
// to the configuration folder, given out only for the rule's domain (byte
// for byte). "error loading certificate and key - <reason>" when they do not
// load, or when a path is absolute or leaves the folder. The files are read
// on the worker pool.
platform::Task<platform::Result<std::shared_ptr<TLSResolver>>> newCustomTLSResolver(platform::Executor ex,
                                                                                    HttpRule rule);

// The file a key-pair path names below the configuration folder `dir`, or why
// it may not be read.
platform::Result<std::string> keyPairPath(const std::string& dir, const std::string& path);

// Reads the certificate and key files that `ca` and `privateKey` name below
// the configuration folder `dir`. Blocking: for the worker pool.
platform::Result<platform::Certificate> loadKeyPair(const std::string& dir, const std::string& ca,
                                                    const std::string& privateKey);

}  // namespace qrytide::resolver
