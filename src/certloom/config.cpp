// The certificate manager behind Config: a per-name cache, the storage
// folder (<storage>/certificates/<IssuerKey>/<name>/<name>.crt and .key, 0600
// in 0700 folders, written on first use), one shared issuance per name with a
// back-off after failures, renewal in the last third of a certificate's
// lifetime while the old one is served, and the issuer wrappers that remember
// which authority works on which name.
#include "certloom/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "certloom/acme_impl.h"
#include "certloom/ssc.h"
#include "modules/trace/trace.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/x509_build.h"

namespace qrytide::certloom {

namespace p = platform;
using Clock = std::chrono::system_clock;

namespace {

// Does nothing when there is no ACME logger. The span refers to the caller's initializer list, so
// the fields live only until the call returns.
void acmeLog(trace::Level level, std::string_view message, std::initializer_list<trace::Field> fields) {
  if (auto logger = trace::AcmeLogger()) logger->log(level, message, std::span(fields.begin(), fields.size()));
}

// Which ACME issuer works on which name; shared by a Config and its issuer
// wrappers. The lock is never held across an await.
struct IssuerBook {
  // Guards domainIssuer, and is also held through NewConfigEx and Init while they set up the
  // issuers.
  std::mutex configMu;
  // Keyed by lower-case name; writers and readers both pass names through lower().
  std::map<std::string, std::shared_ptr<AcmeIssuer>> domainIssuer;
};

// One of the manager's ACME issuers, recording itself for the request's
// names while it issues, so that HTTP-01 requests reach it.
class acmeIssuer final : public Issuer {
 public:
  acmeIssuer(std::shared_ptr<AcmeIssuer> issuer, std::shared_ptr<IssuerBook> book)
      : issuer(std::move(issuer)), book(std::move(book)) {}

  std::string IssuerKey() const override { return issuer->IssuerKey(); }

  // Records the issuer before awaiting it, because the authority's HTTP-01 request arrives while
  // Issue is still running and is routed through the book.
  p::Task<p::Result<IssuedCertificate>> Issue(p::CancelToken ctx, p::CertificateRequest csr) override {
    auto names = csr.altNames().dns;
    {
      std::lock_guard lock(book->configMu);
      for (const auto& n : names) book->domainIssuer[lower(n)] = issuer;
    }
    auto result = co_await issuer->Issue(std::move(ctx), std::move(csr));
    // After a success the names stay recorded; only a failure takes them out.
    if (!result) {
      std::lock_guard lock(book->configMu);
      for (const auto& n : names) {
        auto it = book->domainIssuer.find(lower(n));
        // A different issuer may have recorded itself for the name during the await; its entry
        // must stay.
        if (it != book->domainIssuer.end() && it->second == issuer) book->domainIssuer.erase(it);
      }
    }
    co_return result;
  }
  p::Task<p::Status> PreCheck(p::CancelToken ctx, std::vector<std::string> names, bool interactive) override {
    return issuer->PreCheck(std::move(ctx), std::move(names), interactive);
  }
  p::Task<p::Status> Revoke(p::CancelToken ctx, CertificateResource cert, int reason) override {
    return issuer->Revoke(std::move(ctx), std::move(cert), reason);
  }

  std::shared_ptr<AcmeIssuer> issuer;
  std::shared_ptr<IssuerBook> book;
};

// One issuance that every lookup of the name awaits.
struct Issuance {
  // Set once, after `result` has been written, so that a waiter that wakes finds the final value.
  p::Event done;
  // Starts as a failure, so that an unfinished issuance can't be read as a certificate.
  p::Result<p::CertificatePtr> result{p::fail("certloom: issuance did not finish")};
};

// The fields combine into states: `cert` with `pending` is a renewal while the old certificate is
// served, `pending` alone a first issuance, and `lastError` without either a failed name. The
// dates mean something only once a certificate has been kept.
struct Entry {
  p::CertificatePtr cert;
  Clock::time_point notBefore, notAfter;
  std::shared_ptr<Issuance> pending;
  std::optional<p::Error> lastError;
  Clock::time_point retryAt;
  // Zero means that the last issuance did not fail; runIssuance then starts the next back-off at
  // its initial value.
  std::chrono::seconds backoff{0};
};

// The instant of notAfter itself already counts as expired.
bool expired(const Entry& e, Clock::time_point now) { return now >= e.notAfter; }

// A failed issuance is not retried until its back-off has passed.
bool backingOff(const Entry& e, Clock::time_point now) { return e.lastError && now < e.retryAt; }

bool inRenewalWindow(const Entry& e, Clock::time_point now) {
  auto lifetime = e.notAfter - e.notBefore;
  // For a 90-day certificate and a ratio of one third, the window opens 30 days before the end, on
  // day 60. It has no upper end, so an expired certificate is in it too.
  return now >= e.notAfter - std::chrono::duration_cast<Clock::duration>(lifetime * kRenewalWindowRatio);
}

std::string certPath(const std::string& storage, const std::string& issuerKey, const std::string& name,
                     std::string_view ext) {
  // An empty storage means the working directory, as in
  // ./certificates/KEY/example.com/example.com.crt. The name goes into the path unchanged, which
  // is why lookup runs validDomainName first: it refuses slashes and empty labels such as those in
  // "..".
  return fmt::format("{}/certificates/{}/{}/{}.{}", storage.empty() ? "." : storage, issuerKey, name, name, ext);
}

}  // namespace

ManagerDefaults& Defaults() {
  // One object for the whole process. NewConfigEx writes its values into it and Init copies them
  // out, so Init takes whatever the latest NewConfigEx or direct change left there.
  static ManagerDefaults defaults;
  return defaults;
}

bool validDomainName(std::string_view name) {
  // The 253 characters include a leading "*.".
  if (name.empty() || name.size() > 253) return false;
  // A wildcard is accepted only as the whole first label: "*.example.com" is checked as
  // "example.com", while "a.*.com" fails on the star.
  if (name.starts_with("*.")) name.remove_prefix(2);
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Dots in a row, or one at either end, produce an empty label. In "example.com." the last
    // search starts at the end, gives "" and is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// ---------------------------------------------------------------- DomainList

void DomainList::Add(const std::vector<std::string>& names) {
  std::unique_lock lock(mutex);
  for (const auto& n : names) domains.insert(lower(n));
}

void DomainList::Set(const std::vector<std::string>& names) {
  // Built before taking the lock, so that readers wait only for the move and see either the old
  // list or the new one, not a mixture.
  std::set<std::string> fresh;
  for (const auto& n : names) fresh.insert(lower(n));
  std::unique_lock lock(mutex);
  domains = std::move(fresh);
}

bool DomainList::Exists(std::string_view name) const {
  auto key = lower(name);
  // Shared, so lookups on several threads do not block each other, only Add and Set.
  std::shared_lock lock(mutex);
  return domains.contains(key);
}

// ---------------------------------------------------------------- Config

struct Config::Impl : std::enable_shared_from_this<Config::Impl> {
  // Shared with the issuer wrappers, which may still be issuing.
  std::shared_ptr<IssuerBook> book = std::make_shared<IssuerBook>();
  // `issuers` is the joined list, with the public ones first; obtain and loadStored both walk it
  // in that order.
  std::vector<IssuerPtr> publicIssuers, customIssuers, issuers;
  std::vector<std::shared_ptr<AcmeIssuer>> acmeIssuers;  // for TLS-ALPN-01 hellos
  CertificateOptions options;
  bool initialized = false;
  std::string storagePath, email, sscIssuer;
  // Shared because the decision stored in the defaults also holds it, and may outlive this
  // configuration.
  std::shared_ptr<DomainList> domainList = std::make_shared<DomainList>();

  // The manager's configuration, copied from the defaults by Init.
  std::string storage;
  Decision decision;
  std::chrono::steady_clock::duration maintenanceInterval{kMaintenanceInterval};
  // It has no lock, so everything that touches it must run on one thread or strand. After each
  // co_await an entry is looked up again, since others may have run meanwhile. Entries are not
  // erased, and a std::map keeps references valid when others are inserted, which startIssuance's
  // callers rely on.
  std::map<std::string, Entry> cache;
  // Ends the maintenance task when the configuration goes.
  p::CancelSource maintenanceStop;
  bool maintaining = false;

  // Wakes the maintenance task from its sleep so that it ends now and not after the rest of its
  // interval.
  ~Impl() { maintenanceStop.cancel(); }

  // Looks in the cache, then in the storage folder, and issues only when both have nothing usable.
  // Callers for the same name share one issuance.
  p::Task<p::Result<p::CertificatePtr>> lookup(std::string asked);
  p::Task<p::Result<p::CertificatePtr>> await(std::shared_ptr<Issuance> job);
  std::shared_ptr<Issuance> startIssuance(const std::string& name, p::Executor ex);
  p::Task<void> runIssuance(std::string name, std::shared_ptr<Issuance> job);
  p::Task<p::Result<p::CertificatePtr>> obtain(const std::string& name);
  p::Task<p::Result<std::optional<p::CertificatePtr>>> loadStored(const std::string& name);
  void keep(Entry& e, p::CertificatePtr cert);
  void maybeRenew(const std::string& name, Entry& e, p::Executor ex);
  bool dropExpired(const std::string& name, Entry& e);
  void startMaintenance(p::Executor ex);
  void maintain(p::Executor ex);
};

Config::Config() : impl_(std::make_shared<Impl>()) {}
Config::~Config() = default;

std::shared_ptr<Config> Config::NewConfigEx(std::string storagePath, std::string email, std::string sscIssuer,
                                            const std::vector<std::string>& domains, bool sscForIP) {
  std::shared_ptr<Config> cfg(new Config());
  auto& d = *cfg->impl_;
  d.storagePath = std::move(storagePath);
  d.email = std::move(email);
  d.sscIssuer = std::move(sscIssuer);
  d.domainList->Set(domains);
  d.options = {.Selfsigned = true, .SSCForIP = sscForIP};

  std::lock_guard lock(d.book->configMu);
  // Selfsigned was just set to true, so `sscIssuer` decides: an empty string leaves out the
  // self-signed issuer.
  if (d.options.Selfsigned && !d.sscIssuer.empty()) {
    auto ssc = std::make_shared<certloom::sscIssuer>();
    ssc->SSCForIP = d.options.SSCForIP;
    // A self-signed issuer that can't be set up ends the whole process, after its message is
    // printed.
    if (auto st = ssc->init(d.sscIssuer); !st) {
      p::stdLog(st.error().message());
      std::exit(1);
    }
    d.customIssuers.push_back(std::move(ssc));
  }
  // Init reads these back, so changes made to the defaults between the two calls take effect.
  auto& defaults = Defaults();
  defaults.email = d.email;
  defaults.storage = d.storagePath;
  // Captures the list by shared pointer, so names added or replaced later count at once. The list
  // ignores case, so the name may come in as the client wrote it.
  defaults.decision = [list = d.domainList](std::string_view name) -> p::Status {
    if (list->Exists(name)) return p::ok();
    return p::fail(fmt::format("{} is not in domainList", name));
  };
  return cfg;
}

// The domain list starts empty, so no name may be issued for until some are added through
// domainList().
std::shared_ptr<Config> MakeDefaultConfig() {
  return Config::NewConfigEx(std::string(kDefaultStorage), "", std::string(kDefaultSscIssuer), {}, false);
}

void Config::Init() {
  auto& d = *impl_;
  std::lock_guard lock(d.book->configMu);
  // Later calls change nothing, so the issuers are built, and the maintenance task started, only
  // once.
  if (d.initialized) return;
  d.issuers.clear();
  const auto& defaults = Defaults();
  for (const auto& directory : defaults.acme.directories) {
    auto issuer = std::make_shared<AcmeIssuer>(defaults.acme, directory, d.storagePath, defaults.email);
    // Each issuer is listed twice: bare, to answer TLS-ALPN-01 hellos, and wrapped, to record its
    // names in the book while issuing. This line must come first, as the next one moves the
    // pointer away.
    d.acmeIssuers.push_back(issuer);
    d.publicIssuers.push_back(std::make_shared<acmeIssuer>(std::move(issuer), d.book));
  }
  d.issuers = d.publicIssuers;
  // Custom issuers come last, so the self-signed one is reached only when the ACME issuers have
  // all failed.
  d.issuers.insert(d.issuers.end(), d.customIssuers.begin(), d.customIssuers.end());
  d.storage = defaults.storage;
  d.decision = defaults.decision;
  d.maintenanceInterval = defaults.maintenanceInterval;
  d.initialized = true;
  // Comes after the copies above because startMaintenance reads the interval once, when it starts.
  if (defaults.maintenanceLoop) d.startMaintenance(defaults.maintenanceLoop());
}

bool Config::initialized() const { return impl_->initialized; }
DomainList& Config::domainList() { return *impl_->domainList; }
const std::string& Config::storagePath() const { return impl_->storagePath; }
std::vector<IssuerPtr> Config::issuers() const { return impl_->issuers; }
// Counts entries, not certificates: names still being issued or whose issuance failed are
// included.
std::size_t Config::cachedNames() const { return impl_->cache.size(); }

std::shared_ptr<AcmeIssuer> Config::domainIssuerOf(std::string_view name) const {
  std::lock_guard lock(impl_->book->configMu);
  auto it = impl_->book->domainIssuer.find(lower(name));
  return it == impl_->book->domainIssuer.end() ? nullptr : it->second;
}

p::Task<p::Result<p::CertificatePtr>> Config::GetCertificate(std::string name) {
  auto colon = name.rfind(':');
  // Strips a port, so "example.com:443" becomes "example.com". The size check is needed because
  // all_of is true for an empty range, and "example.com:" would otherwise count as having one.
  if (colon != std::string::npos && colon + 1 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(colon) + 1, name.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    name.resize(colon);
  }
  auto self = impl_;
  co_return co_await self->lookup(lower(name));
}

p::Task<bool> Config::ServeHTTPMagic(p::http::ResponseWriter& w, p::http::Request& r) {
  // Finds an issuer only for names recorded in the book. The false returned otherwise tells the
  // caller that the request is still unanswered.
  auto issuer = domainIssuerOf(acme::lowerHost(r.host));
  if (!issuer) co_return false;
  co_return co_await issuer->HandleHTTPChallenge(w, r);
}

p::TlsServerConfig Config::TLSConfig() {
  // Weak, so that a running TLS server does not keep the configuration alive; handshakes after it
  // has gone fail with an error. The strong pointer taken in each call lasts through the lookup.
  std::weak_ptr<Impl> weak = impl_;
  return {.certificate = [weak](const p::ClientHello& hello) -> p::Task<p::Result<p::CertificatePtr>> {
            auto self = weak.lock();
            if (!self) co_return p::fail("certloom: the certificate configuration is gone");
            // A validating authority offers this protocol alone, so a hello that lists others as
            // well is treated as an ordinary client.
            if (hello.alpn.size() == 1 && hello.alpn[0] == kAcmeTlsAlpn) {
              for (const auto& issuer : self->acmeIssuers) {
                if (auto cert = issuer->TLSALPNCertificate(hello)) co_return cert;
              }
              // A challenge must not fall through to lookup: an ordinary certificate can't answer
              // it, and the lookup could start another issuance.
              co_return p::fail(fmt::format("certloom: no TLS-ALPN-01 challenge certificate for {}", hello.serverName));
            }
            if (hello.serverName.empty()) co_return p::fail("certloom: the client sent no server name");
            co_return co_await self->lookup(hello.serverName);
          },
          .alpn = {std::string(kAcmeTlsAlpn)}};
}

// ---------------------------------------------------------------- the manager

p::Task<p::Result<p::CertificatePtr>> Config::Impl::lookup(std::string asked) {
  auto self = shared_from_this();
  // The executor this lookup runs on; issuances it starts are spawned there as well.
  auto ex = co_await boost::asio::this_coro::executor;
  std::string name = lower(asked);
  if (!initialized) co_return p::fail("certloom: the certificate configuration is not initialized");
  if (auto it = cache.find(name); it != cache.end()) {
    // Its result isn't needed: after a drop `cert` is null, and the checks below go on to wait or
    // issue.
    dropExpired(name, it->second);
    if (it->second.cert) {
      // Only starts the renewal; the current certificate is returned without waiting for it.
      maybeRenew(name, it->second, ex);
      co_return it->second.cert;
    }
    if (it->second.pending) co_return co_await await(it->second.pending);
  }
  // Placed after the cache because a cached name has passed this check already, and before the
  // storage because the name becomes part of a path.
  if (!validDomainName(name)) co_return p::fail(fmt::format("certloom: \"{}\" is not a valid domain name", asked));

  auto stored = co_await loadStored(name);
  // Another lookup may have loaded or started the name meanwhile.
  if (auto it = cache.find(name); it != cache.end()) {
    if (it->second.cert) co_return it->second.cert;
    if (it->second.pending) co_return co_await await(it->second.pending);
  }
  // Three outcomes: a usable certificate returns here, an empty optional goes on to issuing, and a
  // read error is logged below and then goes on as well.
  if (stored && *stored) {
    auto& e = cache[name];
    keep(e, **stored);
    // A stored certificate may have entered its renewal window while the program was not running.
    maybeRenew(name, e, ex);
    co_return e.cert;
  }
  if (!stored) acmeLog(trace::Level::warn, "loading stored certificate", {trace::Field::string("identifier", name),
                                                                        trace::Field::error(stored.error())});
  // A refused name gets no cache entry: names a visitor makes up must not
  // pile up in memory or in the maintenance pass.
  if (!decision) co_return p::fail(fmt::format("{} is not in domainList", asked));
  // Decides about issuing only; cached and stored certificates have been returned above without
  // being asked about.
  if (auto st = decision(asked); !st) co_return p::fail(st.error());
  auto& e = cache[name];
  if (backingOff(e, Clock::now())) co_return p::fail(*e.lastError);
  // There is no co_await between the second cache check and the setting of `pending`, so a second
  // lookup of the name joins this issuance and does not start its own.
  co_return co_await await(startIssuance(name, ex));
}

// Holding the job by value keeps it alive after runIssuance has cleared the entry's `pending`.
// Each waiter gets its own copy of the result.
p::Task<p::Result<p::CertificatePtr>> Config::Impl::await(std::shared_ptr<Issuance> job) {
  if (auto st = co_await job->done.wait(); !st) co_return p::fail(st.error());
  co_return job->result;
}

std::shared_ptr<Issuance> Config::Impl::startIssuance(const std::string& name, p::Executor ex) {
  auto job = std::make_shared<Issuance>();
  // Set before the task is spawned, so that a lookup running in between finds the job.
  cache[name].pending = job;
  p::spawn(ex, runIssuance(name, job), "certificate issuance");
  return job;
}

void Config::Impl::maybeRenew(const std::string& name, Entry& e, p::Executor ex) {
  auto now = Clock::now();
  // One issuance per name at a time, only inside the window, and not while a failure is still
  // backing off. Without the last test, each lookup during an outage would start another attempt.
  if (e.pending || !inRenewalWindow(e, now) || backingOff(e, now)) return;
  acmeLog(trace::Level::info, "certificate expires soon; queuing for renewal",
          {trace::Field::string("identifiers", name)});
  startIssuance(name, ex);
}

// An expired certificate is never served: the name is looked up (and
// issued) anew, or fails with the last error while its back-off lasts.
bool Config::Impl::dropExpired(const std::string& name, Entry& e) {
  if (!e.cert || !expired(e, Clock::now())) return false;
  acmeLog(trace::Level::warn, "certificate expired; dropping it from the cache",
          {trace::Field::string("identifier", name)});
  // Only the certificate goes. The error and back-off stay, so expiry does not bring an early
  // retry, and whoever still holds the shared pointer keeps a valid object.
  e.cert.reset();
  return true;
}

void Config::Impl::startMaintenance(p::Executor ex) {
  if (maintaining) return;
  maintaining = true;
  // A strong pointer would keep the Impl alive for as long as the task runs, and the destructor
  // that stops the task could not run.
  std::weak_ptr<Impl> weak = shared_from_this();
  auto interval = maintenanceInterval;
  auto stop = maintenanceStop.token();
  // Passed as parameters and not captured: a coroutine copies its parameters into its frame, while
  // captures would be gone with the temporary lambda.
  p::spawn(ex, [](std::weak_ptr<Impl> weak, p::Clock::duration interval, p::CancelToken stop) -> p::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // A cancelled sleep returns an error, which ends the loop.
    while (co_await p::steadyClock().sleepFor(interval, stop)) {
      // Held for one pass only and released before the next sleep, so the configuration can go
      // between passes.
      auto self = weak.lock();
      if (!self) co_return;
      self->maintain(ex);
    }
  }(std::move(weak), interval, std::move(stop)), "certificate maintenance");
}

// One pass over the cache: expired certificates go, and those in their
// renewal window renew while they are served.
void Config::Impl::maintain(p::Executor ex) {
  for (auto& [name, e] : cache) {
    // dropExpired comes first because it acts as well as answers; the other tests then decide
    // whether a replacement may start now.
    if (dropExpired(name, e) && !e.pending && !backingOff(e, Clock::now())) {
      // Writes to the map during the loop, but to a key that exists, so nothing is inserted and
      // the iteration is not disturbed.
      startIssuance(name, ex);
      continue;
    }
    // Names without a certificate are passed over: one whose issuance failed is tried again by its
    // next lookup, not from here.
    if (e.cert) maybeRenew(name, e, ex);
  }
}

void Config::Impl::keep(Entry& e, p::CertificatePtr cert) {
  // Both dates are read before the pointer is moved away below. They are kept in the entry so that
  // expiry checks need not parse the certificate again.
  e.notBefore = p::ParsedCertificate::of(cert->leaf()).notBefore();
  e.notAfter = cert->notAfter();
  e.cert = std::move(cert);
}

p::Task<void> Config::Impl::runIssuance(std::string name, std::shared_ptr<Issuance> job) {
  auto self = shared_from_this();
  acmeLog(trace::Level::info, "obtaining certificate", {trace::Field::string("identifier", name)});
  auto result = co_await obtain(name);
  // Looked up only now, after the await, and not carried across it.
  auto& e = cache[name];
  e.pending.reset();
  if (result) {
    // Copied, because the same result is handed to the waiters below.
    keep(e, *result);
    e.lastError.reset();
    e.backoff = std::chrono::seconds(0);
    acmeLog(trace::Level::info, "certificate obtained successfully", {trace::Field::string("identifier", name)});
  } else {
    // Successive failures wait for the initial value, twice that, four times that and so on up to
    // the maximum. `cert` is left alone, so a failed renewal goes on serving the old certificate.
    e.backoff = e.backoff.count() == 0 ? kIssueBackoffInitial : std::min(e.backoff * 2, kIssueBackoffMax);
    e.retryAt = Clock::now() + e.backoff;
    e.lastError = result.error();
    acmeLog(trace::Level::error, "could not get certificate from issuer",
            {trace::Field::string("identifier", name), trace::Field::error(result.error()),
             trace::Field::duration("retrying_in", e.backoff)});
  }
  // The order matters: done.set() releases the waiters, which then read `result`.
  job->result = std::move(result);
  job->done.set();
}

// Asks the issuers in turn until one delivers. The same key and request go to each of them, and
// their failures are gathered into one message.
p::Task<p::Result<p::CertificatePtr>> Config::Impl::obtain(const std::string& name) {
  // A new key for every certificate.
  QRY_CO_TRY(auto key, p::PrivateKey::generateP256());
  QRY_CO_TRY(auto keyPem, key.ecPem());
  QRY_CO_TRY(auto der, p::createCertificateRequest({.subject = p::serverSubject(name), .altNames = {.dns = {name}}}, key));
  QRY_CO_TRY(auto csr, p::CertificateRequest::fromDer(der));
  std::string errors;
  for (const auto& issuer : issuers) {
    std::vector<std::string> names{name};
    p::Result<IssuedCertificate> issued = p::fail("not issued");
    // A refusal here counts like a failed issuance, and the next issuer is tried. The empty tokens
    // mean that a caller who gives up does not cancel work that others may be awaiting.
    if (auto checked = co_await issuer->PreCheck({}, names, false); !checked) {
      issued = p::fail(checked.error());
    } else {
      issued = co_await issuer->Issue({}, csr);
    }
    if (!issued) {
      // Builds "[first] reason; [second] reason", with the separator only from the second failure
      // on.
      errors += fmt::format("{}[{}] {}", errors.empty() ? "" : "; ", issuer->IssuerKey(), issued.error().message());
      continue;
    }
    // An unusable chain ends the whole attempt at this point; later issuers are not asked.
    QRY_CO_TRY(auto cert, p::Certificate::fromPem(issued->Certificate, keyPem));
    auto crt = certPath(storage, issuer->IssuerKey(), name, "crt");
    auto keyFile = certPath(storage, issuer->IssuerKey(), name, "key");
    // Everything is captured by value, since the work runs outside this coroutine. The key goes
    // first, so on a first issuance no .crt appears without its key beside it.
    auto save = [crt, keyFile, chain = issued->Certificate, keyPem]() -> p::Status {
      QRY_CHECK(p::writePrivateFile(keyFile, keyPem));
      return p::writePrivateFile(crt, chain);
    };
    // Only logged: the certificate works from memory, and failing here would throw away a
    // successful issuance.
    if (auto st = co_await p::offload(std::move(save)); !st) {
      acmeLog(trace::Level::error, "could not store certificate",
              {trace::Field::string("identifier", name), trace::Field::error(st.error())});
    }
    co_return std::make_shared<const p::Certificate>(std::move(cert));
  }
  // With no issuers the loop never ran, and the message would otherwise end without a reason.
  if (issuers.empty()) errors = "no issuers";
  co_return p::fail(fmt::format("certloom: obtaining a certificate for {}: {}", name, errors));
}

p::Task<p::Result<std::optional<p::CertificatePtr>>> Config::Impl::loadStored(const std::string& name) {
  // Built before the offload, so that the file work reads no member of the Impl. The paths keep
  // the issuers' order, so a public certificate is found before a self-signed one.
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& issuer : issuers) {
    paths.emplace_back(certPath(storage, issuer->IssuerKey(), name, "crt"),
                       certPath(storage, issuer->IssuerKey(), name, "key"));
  }
  auto load = [paths]() -> p::Result<std::optional<p::CertificatePtr>> {
    for (const auto& [crt, key] : paths) {
      QRY_TRY(auto chain, p::readFileIfPresent(crt));
      QRY_TRY(auto keyPem, p::readFileIfPresent(key));
      // A certificate is of use only with its key, so a half-present pair is treated as absent.
      if (!chain || !keyPem) continue;
      // Files that exist but don't parse or match end the search with an error; the remaining
      // issuers' files are not tried.
      QRY_TRY(auto cert, p::Certificate::fromPem(*chain, *keyPem));
      // An expired file is passed over so that a later issuer's certificate can still be found.
      if (cert.notAfter() <= Clock::now()) continue;
      return std::optional<p::CertificatePtr>(std::make_shared<const p::Certificate>(std::move(cert)));
    }
    return std::optional<p::CertificatePtr>();
  };
  co_return co_await p::offload(std::move(load));
}

}  // namespace qrytide::certloom
