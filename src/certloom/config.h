// The certificate manager and its configuration: one Config per storage
// folder with a fixed issuer list (the ACME authorities in order, then any
// custom issuers such as the self-signed one), an allow-list of names for
// on-demand issuance, and the handshake lookup that serves, loads, issues and
// renews certificates.
//
//   auto cfg = Config::NewConfigEx("conf/certs", "", "", {"a.example"}, false);
//   cfg->Init();
//   tlsServer(conn, cfg->TLSConfig());                 // issues a.example on its first handshake
//   if (co_await cfg->ServeHTTPMagic(w, r)) return;   // HTTP-01 answers
//
// Everything runs on the loop thread, except the file work, which goes to the
// worker pool.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "certloom/acme.h"
#include "certloom/issuer.h"
#include "platform/http/request.h"
#include "platform/tls.h"

namespace qrytide::certloom {

// The account address used when none is configured.
inline constexpr std::string_view kPlaceholderEmail = "noreply@qrytide.invalid";

// A certificate is renewed once at most this share of its lifetime is left.
inline constexpr double kRenewalWindowRatio = 1.0 / 3.0;
// After a failed issuance a name waits this long before the next order,
// doubling on each further failure up to the cap; lookups meanwhile fail at
// once with the last error.
inline constexpr std::chrono::seconds kIssueBackoffInitial{60};
inline constexpr std::chrono::seconds kIssueBackoffMax{std::chrono::hours(1)};
// How often the maintenance task looks over the cached certificates for ones
// to renew (or drop once expired). Settable per process through
// ManagerDefaults::maintenanceInterval.
inline constexpr std::chrono::minutes kMaintenanceInterval{10};

// Names allowed on-demand issuance, lower-cased on insertion and lookup.
class DomainList {
 public:
  DomainList() = default;
  explicit DomainList(const std::vector<std::string>& names) { Set(names); }
  void Add(const std::vector<std::string>& names);
  void Set(const std::vector<std::string>& names);
  bool Exists(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex;
  std::set<std::string> domains;
};

struct CertificateOptions {
  bool Selfsigned = false;  // add the self-signed issuer when one is named
  bool SSCForIP = false;    // passed on to the self-signed issuer
};

// Whether a name may be issued on demand; an error refuses it.
using Decision = std::function<platform::Status(std::string_view name)>;

// The manager's process-wide defaults. Each NewConfigEx writes storage,
// email and decision (the configuration made last decides them); `acme` is
// set by the program before any configuration is made. Init copies them.
// Init starts the configuration's maintenance task on the loop that
// `maintenanceLoop` names (the program's loop, where its lookups run; none:
// no maintenance task); it ends when the configuration is destroyed.
struct ManagerDefaults {
  AcmeSettings acme;
  std::string email{kPlaceholderEmail};
  std::string storage;
  Decision decision;
  std::chrono::steady_clock::duration maintenanceInterval = kMaintenanceInterval;
  std::function<platform::Executor()> maintenanceLoop;
};
ManagerDefaults& Defaults();

// Whether the text is a DNS name that may become a folder name: labels of
// letters, digits, '-' and '_' (no leading or trailing '-'), an optional
// leading "*." label, at most 253 characters.
bool validDomainName(std::string_view name);

class Config {
 public:
  // A configuration on `storagePath`; writes the process-wide defaults and,
  // when `sscIssuer` is named, makes the self-signed authority (a failure
  // ends the process with status 1). Contacts no authority.
  static std::shared_ptr<Config> NewConfigEx(std::string storagePath, std::string email, std::string sscIssuer,
                                             const std::vector<std::string>& domains, bool sscForIP);
  ~Config();

  // Builds the issuers (one per ACME directory of the defaults, in order,
  // then the custom issuers) and the manager, once; later calls do nothing.
  void Init();
  bool initialized() const;

  // The certificate a handshake with that server name gets; a ":digits"
  // suffix is dropped and the name lower-cased. May issue on demand.
  platform::Task<platform::Result<platform::CertificatePtr>> GetCertificate(std::string name);
  // Answers an HTTP-01 request through the issuer working on its host; false
  // having written nothing when it is not one.
  platform::Task<bool> ServeHTTPMagic(platform::http::ResponseWriter& w, platform::http::Request& r);
  // A server configuration whose certificate callback is the handshake
  // lookup, offering "acme-tls/1".
  platform::TlsServerConfig TLSConfig();

  DomainList& domainList();
  const std::string& storagePath() const;
  // The issuer list Init made.
  std::vector<IssuerPtr> issuers() const;
  // The ACME issuer recorded as issuing (or last issuing) for the name.
  std::shared_ptr<AcmeIssuer> domainIssuerOf(std::string_view name) const;
  // How many names the manager keeps an entry for (a certificate, an
  // issuance or a back-off); refused names have none.
  std::size_t cachedNames() const;

  struct Impl;

 private:
  Config();
  std::shared_ptr<Impl> impl_;
};

// The library's default configuration, made at program start: storage
// "./certs", the self-signed issuer "self-signed-certificate", no domains. It
// is never initialised, so it obtains nothing and writes no files.
inline constexpr std::string_view kDefaultStorage = "./certs";
inline constexpr std::string_view kDefaultSscIssuer = "self-signed-certificate";
std::shared_ptr<Config> MakeDefaultConfig();

}  // namespace qrytide::certloom
