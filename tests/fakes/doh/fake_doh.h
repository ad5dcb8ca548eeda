// A local DNS-over-HTTPS JSON resolver for tests (a python3 https server),
// with its own certificate for the name "dns.test".
#pragma once

#include <string>

#include "doh/doh.h"
#include "support/peer_process.h"

namespace qrytide::testing {

class FakeDoh {
 public:
  // `records`: JSON object from "name type" to the answer object (see the server).
  explicit FakeDoh(const std::string& records);
  // Settings that point the resolver here.
  doh::ResolverSettings settings() const;
  int port() const { return port_; }
  // Connections accepted and queries answered so far.
  int connections() const;
  std::vector<std::string> queries() const;
  void stop() { proc_.stop(); }

 private:
  PeerDir dir_;
  int port_;
  std::string log_;
  PeerProcess proc_;
};

}  // namespace qrytide::testing
