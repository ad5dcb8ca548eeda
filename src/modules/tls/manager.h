// Self-signed certificates for a local HTTPS listener: one per server name,
// made on first use and kept as PEM files, so the same certificate is served
// across restarts until it comes close to its end of validity.
//
//   auto m = tls::NewManager(dir + "/ssc", "quarrytide-client", 90 * 24h, {});
//   tlsServer(conn, {.certificate = (*m)->certificateCallback()});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/sync.h"
#include "platform/timefmt.h"
#include "platform/tls.h"

namespace qrytide::tls {

// The validity of a new certificate when none is given.
inline constexpr platform::Duration kDefaultValidity = std::chrono::hours(24 * 90);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The folder of "<name>.pem" (certificate) and "<name>-key.pem" (key).
  std::string CacheDir;
  platform::Duration Validity;
  // A stored certificate is replaced once no more than this is left of it.
  platform::Duration RenewBefore;
  std::string Organization;
  // Server names kept with their files at once, the local address's own not
  // counted. A new name when all are taken replaces the least recently used
  // one (its files removed) if that was last used ReplaceAfter ago or more;
  // otherwise the client gets the local address's certificate, so a flood of
  // made-up names neither fills the folder nor pushes out a name in use.
  std::size_t MaxNames = 16;
  std::chrono::system_clock::duration ReplaceAfter = std::chrono::hours(1);
  // Files of address names (the local addresses of earlier runs) kept at
  // start beside the MaxNames server names.
  std::size_t MaxAddressNames = 8;

  // The wall clock validity is measured with; a test may fix it.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // The certificate for the hello's server name, or for the local address
  // the client connected to when it sent none (or an address other than
  // that one, or a name that finds no room among MaxNames): the stored one
  // while more than RenewBefore of it is left, else a new one, stored first.
  // One call at a time; the file and key work runs on the worker pool. The
  // first call takes up the names stored by earlier runs (each last used
  // when its certificate file was last changed, which a use renews hourly):
  // the MaxNames most recently used server names are kept as if used in this
  // run, and of the address names the MaxAddressNames most recently used;
  // every other file of the folder ending in ".pem" is removed.
  platform::Task<platform::Result<platform::CertificatePtr>> GetCertificate(platform::ClientHello hello);
  // GetCertificate bound to this manager, for a TLS server's configuration.
  platform::CertificateCallback certificateCallback();

 private:
  // The name whose certificate a hello gets, its use recorded; a name pushed
  // out to make room is left in pushedOut, its files for the worker to
  // remove. Under mu.
  std::string admit(const std::string& asked, const std::string& local, std::chrono::system_clock::time_point at,
                    std::string& pushedOut);

  struct Kept {
    std::string name;
    std::chrono::system_clock::time_point used;
  };
  platform::Mutex mu;
  bool swept_ = false;      // the names of earlier runs are taken up
  std::vector<Kept> kept_;  // least recently used first
};

// "cacheDir empty" for an empty folder; a zero validity is kDefaultValidity
// and a zero margin a third of the validity. Creates the folder and its
// missing parents (0700).
platform::Result<std::shared_ptr<Manager>> NewManager(std::string cacheDir, std::string organization,
                                                      platform::Duration validity, platform::Duration renewBefore);

}  // namespace qrytide::tls
