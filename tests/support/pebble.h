// Debian pebble (a test ACME authority) with pebble-challtestsrv as its DNS
// server, so that every name resolves to 127.0.0.1: pebble validates
// HTTP-01 on the test's httpPort and TLS-ALPN-01 on its tlsPort. Its root is
// new on every start; rootPem() is the current one.
#pragma once

#include <string>

#include "support/peer_process.h"
#include "support/testcerts.h"

namespace qrytide::testing {

class Pebble {
 public:
  // The binding credentials pebble accepts when it requires them.
  static constexpr const char* kEabKeyId = "kid-1";
  static constexpr const char* kEabHmacKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

  struct Options {
    int httpPort = 0;  // where the test answers HTTP-01
    int tlsPort = 0;   // where the test answers TLS-ALPN-01
    bool requireEab = false;
    int nonceRejectPercent = 0;  // share of good nonces refused with badNonce
    int certificateValidityPeriod = 0;  // seconds an issued certificate is valid; 0: pebble's default
  };

  explicit Pebble(Options options);
  ~Pebble();

  // https://127.0.0.1:<port>/dir
  std::string directory() const;
  // The CA file that authenticates pebble's listeners.
  const std::string& caFile() const { return listenerCa_.caFile(); }
  // The root that signs issued certificates (from /roots/0).
  const std::string& rootPem() const { return rootPem_; }
  // GET of a management path ("/cert-status-by-serial/<hex>"): the body.
  std::string management(const std::string& path) const;

  pid_t pid() const { return pebble_.pid(); }
  void stop() { pebble_.stop(); }
  // Starts pebble again on the same ports: a new authority that knows no
  // account, with a new root.
  void restart();

 private:
  void start();
  Options options_;
  TestCa listenerCa_{"pebble listener CA"};
  PeerDir dir_;
  int port_, managementPort_, dnsPort_, challtestManagementPort_;
  std::string config_;
  PeerProcess challtest_;
  PeerProcess pebble_;
  std::string rootPem_;
};

}  // namespace qrytide::testing
