#include "modules/tls/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "platform/files.h"
#include "platform/ip.h"
#include "platform/quote.h"
#include "platform/tcp.h"
#include "platform/x509_build.h"

namespace qrytide::tls {

namespace p = platform;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr mode_t kCacheDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// A use of a stored certificate renews its file's time at most this often,
// so that handshakes do not each write to the disk.
constexpr auto kUseMark = std::chrono::hours(1);

// A name is used as a file name only when it cannot leave the folder.
bool safeFileName(const std::string& name) {
  if (p::isIpAddress(name)) return true;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

struct Paths {
  std::string cert, key;
};

void removePair(const Paths& paths) {
  std::error_code ec;
  std::filesystem::remove(paths.cert, ec);
  std::filesystem::remove(paths.key, ec);
}

struct Outcome {
  p::CertificatePtr certificate;
  bool created = false;
  SystemTime notAfter;
};

// What GetCertificate does under its lock, on the worker pool: reuse the
// stored pair when it is good for long enough, else make and store a new one.
struct Work {
  Paths paths;
  // The files of a name pushed out to make room for this one.
  std::optional<Paths> pushedOut;
  std::string name;
  std::string organization;
  p::Duration validity;
  p::Duration renewBefore;
  SystemTime now;

  p::Result<Outcome> operator()() const {
    if (pushedOut) removePair(*pushedOut);
    if (auto stored = p::Certificate::loadFiles(paths.cert, paths.key)) {
      if (p::Duration(stored->notAfter() - now) > renewBefore) {
        markUse();
        return Outcome{.certificate = std::make_shared<const p::Certificate>(std::move(*stored))};
      }
    }
    removePair(paths);
    auto made = create();
    if (made) markUse();
    return made;
  }

  // The certificate file's time is its name's last use across runs.
  void markUse() const {
    std::error_code ec;
    auto changed = std::filesystem::last_write_time(paths.cert, ec);
    if (ec || now - std::chrono::file_clock::to_sys(changed) < kUseMark) return;
    std::filesystem::last_write_time(paths.cert, std::chrono::file_clock::from_sys(now), ec);
  }

  p::Result<Outcome> create() const {
    auto key = p::PrivateKey::generateP256();
    if (!key) return p::fail(p::Error::wrap("generate key", key.error()));
    QRY_TRY(auto serial, p::randomSerial());
    p::CertificateTemplate tmpl{
        .serial = std::move(serial),
        .subject = p::serverSubject(name),
        .notBefore = now,
        .notAfter = now + validity.chrono(),
        .keyUsage = p::KeyUsage::kDigitalSignature | p::KeyUsage::kKeyEncipherment,
        .extKeyUsage = {p::ExtKeyUsage::serverAuth},
    };
    if (!organization.empty()) tmpl.subject.organization = {organization};
    if (p::isIpAddress(name)) {
      tmpl.altNames.ips = {name};
    } else {
      tmpl.altNames.dns = {name};
    }
    auto der = p::createCertificate(tmpl, key->publicKey(), *key);
    if (!der) return p::fail(p::Error::wrap("create cert", der.error()));
    std::string certPem = p::pemEncode("CERTIFICATE", *der);
    QRY_TRY(auto keyPem, key->ecPem());
    QRY_CHECK(p::writeFile(paths.cert, certPem, kFileMode));
    QRY_CHECK(p::writeFile(paths.key, keyPem, kFileMode));
    QRY_TRY(auto pair, p::Certificate::fromPem(certPem, keyPem));
    return Outcome{.certificate = std::make_shared<const p::Certificate>(std::move(pair)),
                   .created = true,
                   .notAfter = tmpl.notAfter};
  }
};

constexpr std::string_view kCertSuffix = ".pem";
constexpr std::string_view kKeySuffix = "-key.pem";

Paths pathsOf(const std::string& dir, const std::string& name) {
  return {(std::filesystem::path(dir) / (name + std::string(kCertSuffix))).string(),
          (std::filesystem::path(dir) / (name + std::string(kKeySuffix))).string()};
}

// The folder as earlier runs left it, on the worker pool: the names with
// both files, most recently used first; the newest maxNames server names and
// maxAddresses address names are kept, every other ".pem" file is removed.
// Returns the kept server names, least recently used first.
struct Sweep {
  std::string dir;
  std::size_t maxNames;
  std::size_t maxAddresses;

  p::Result<std::vector<std::pair<std::string, SystemTime>>> operator()() const {
    namespace fs = std::filesystem;
    std::set<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (file.ends_with(kCertSuffix) && it->is_regular_file(ec)) files.insert(std::move(file));
    }
    std::vector<std::pair<std::string, SystemTime>> stored;
    for (const auto& file : files) {
      std::string name = file.substr(0, file.size() - kCertSuffix.size());
      if (!files.contains(name + std::string(kKeySuffix)) || !safeFileName(name)) continue;
      auto changed = fs::last_write_time(fs::path(dir) / file, ec);
      if (ec) continue;
      stored.emplace_back(std::move(name), std::chrono::time_point_cast<SystemTime::duration>(
                                               std::chrono::file_clock::to_sys(changed)));
    }
    std::ranges::sort(stored, [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, SystemTime>> kept;
    std::set<std::string> keptFiles;
    std::size_t addresses = 0;
    for (auto& [name, used] : stored) {
      const bool address = p::isIpAddress(name);
      if (address ? addresses == maxAddresses : kept.size() == maxNames) continue;
      keptFiles.insert(name + std::string(kCertSuffix));
      keptFiles.insert(name + std::string(kKeySuffix));
      if (address) {
        ++addresses;
      } else {
        kept.emplace_back(name, used);
      }
    }
    for (const auto& file : files) {
      if (!keptFiles.contains(file)) fs::remove(fs::path(dir) / file, ec);
    }
    std::ranges::reverse(kept);
    return kept;
  }
};

}  // namespace

std::string Manager::admit(const std::string& asked, const std::string& local, SystemTime at,
                           std::string& pushedOut) {
  if (asked == local) return local;
  auto it = std::ranges::find(kept_, asked, &Kept::name);
  if (it == kept_.end() && kept_.size() >= MaxNames) {
    if (kept_.empty() || at - kept_.front().used < ReplaceAfter) return local;
    pushedOut = std::move(kept_.front().name);
    kept_.erase(kept_.begin());
    it = kept_.end();
  }
  if (it != kept_.end()) kept_.erase(it);
  kept_.push_back({.name = asked, .used = at});
  return asked;
}

p::Task<p::Result<p::CertificatePtr>> Manager::GetCertificate(p::ClientHello hello) {
  // The address the client connected to, when it came over TCP.
  std::string local;
  if (auto hp = p::splitHostPort(hello.localAddress)) local = p::canonicalIp(hp->first);
  std::string name = hello.serverName.empty() ? local : hello.serverName;
  // A server name that is an address is taken as the local address: clients
  // send no address as a name, and made-up ones would each take a file.
  if (p::isIpAddress(name)) name = local;
  if (name.empty()) co_return p::fail("no SNI or IP");
  if (!safeFileName(name)) co_return p::fail(fmt::format("invalid server name {}", p::quote(name)));

  QRY_CO_TRY(auto lock, co_await mu.lock());
  if (!std::exchange(swept_, true)) {
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    Sweep sweep{.dir = CacheDir, .maxNames = MaxNames, .maxAddresses = MaxAddressNames};
    auto stored = co_await p::offload(std::move(sweep));
    if (stored) {
      for (auto& [n, used] : *stored) kept_.push_back({.name = std::move(n), .used = used});
    }
  }
  const SystemTime at = now();
  std::string pushedOut;
  name = admit(name, local, at, pushedOut);
  if (name.empty()) co_return p::fail("no SNI or IP");
  Work work{.paths = pathsOf(CacheDir, name),
            .pushedOut = pushedOut.empty() ? std::nullopt : std::optional(pathsOf(CacheDir, pushedOut)),
            .name = name,
            .organization = Organization,
            .validity = Validity,
            .renewBefore = RenewBefore,
            .now = at};
  QRY_CO_TRY(auto outcome, co_await p::offload(std::move(work)));
  if (outcome.created) {
    p::stdLog(fmt::format("created cert for {} (expires {})", p::quote(name),
                          p::Time::fromChrono(outcome.notAfter).format(p::kRFC3339)));
  }
  co_return std::move(outcome.certificate);
}

p::CertificateCallback Manager::certificateCallback() {
  return [self = shared_from_this()](const p::ClientHello& hello) { return self->GetCertificate(hello); };
}

p::Result<std::shared_ptr<Manager>> NewManager(std::string cacheDir, std::string organization, p::Duration validity,
                                               p::Duration renewBefore) {
  if (cacheDir.empty()) return p::fail("cacheDir empty");
  if (validity == p::Duration()) validity = kDefaultValidity;
  QRY_CHECK(p::mkdirAll(cacheDir, kCacheDirMode));
  if (renewBefore == p::Duration()) renewBefore = validity / 3;
  auto m = std::make_shared<Manager>();
  m->CacheDir = std::move(cacheDir);
  m->Validity = validity;
  m->RenewBefore = renewBefore;
  m->Organization = std::move(organization);
  return m;
}

}  // namespace qrytide::tls
