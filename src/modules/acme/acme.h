// The process's one certificate configuration for public ACME authorities
// (CertConfig), made from the HTTPS rules that ask for ACME certificates, and
// what the rest of the system asks of it: the challenge-first HTTP handler
// and the certificate queries of the command line.
//
//   acme::Init();                                        // on the routing layer's set-up
//   auto h = acme::GetChallengeHandle(siteHandler);      // HTTP-01 answers first
//   bool ok = co_await acme::IsCertAvailable("a.example");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "certloom/config.h"
#include "platform/http/request.h"
#include "platform/loop.h"
#include "platform/timefmt.h"

namespace qrytide::acme {

// The local ports the certificate manager would use for its own challenge
// listeners (it opens none: challenges are answered through the handshake
// callback and ServeHTTPMagic).
inline constexpr int kHTTPChallengePort = 43251;
inline constexpr int kTLSALPNChallengePort = 43252;
struct ChallengePorts {
  int http = 80;
  int tlsAlpn = 443;
};
const ChallengePorts& ChallengePortSettings();
// At program start, before the command line: the two ports above.
void FixChallengePorts();

// The settings that point the certificate manager at other authorities than
// the public ones (a private or test CA), read at program start:
//   QRYTIDE_ACME_DIRECTORIES  directory URLs in the order they are tried,
//                             separated by spaces or commas
//   QRYTIDE_ACME_CA_FILE      PEM roots that authenticate the authorities
//   QRYTIDE_ACME_EAB          external account bindings, one per directory:
//                             "<key id>:<base64url HMAC key>@<directory URL>",
//                             separated by spaces or commas
// Unset or empty variables leave the defaults (the public authorities, the
// system's roots, no bindings).
inline constexpr const char* kDirectoriesEnv = "QRYTIDE_ACME_DIRECTORIES";
inline constexpr const char* kCAFileEnv = "QRYTIDE_ACME_CA_FILE";
inline constexpr const char* kEABEnv = "QRYTIDE_ACME_EAB";
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The ACME settings from the environment (`env` defaults to the process's);
// an error names the variable that does not read.
platform::Result<certloom::AcmeSettings> SettingsFromEnvironment(const EnvLookup& env = {});

// The configuration, null before the first Init.
std::shared_ptr<certloom::Config> CertConfig();

// Makes CertConfig on the first call (storage "<DirPath>/certs", the domains
// of the rules with "useLetsEnc") and initialises it. Loop thread.
void Init();

// A handler that answers ACME HTTP-01 requests first, then passes requests to
// `inner` (500 with no body without one); null before the first Init.
platform::http::HandlerPtr GetChallengeHandle(platform::http::HandlerPtr inner);

// Whether the manager has, or obtains, a certificate for the name.
platform::Task<bool> IsCertAvailable(std::string name);
// The leaf's end of validity; the zero time before Init or on failure (the
// error text and a newline then go to standard output).
platform::Task<platform::Time> GetCertExpiration(std::string name);

// The two queries for a thread other than the loop's.
bool IsCertAvailableBlocking(platform::Loop& loop, std::string name);
platform::Time GetCertExpirationBlocking(platform::Loop& loop, std::string name);

// Forgets CertConfig (tests only).
void ResetForTesting();

}  // namespace qrytide::acme
