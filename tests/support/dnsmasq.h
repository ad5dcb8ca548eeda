// Debian dnsmasq on a loopback port, serving the records a test gives it.
#pragma once

#include <string>

#include "support/peer_process.h"

namespace qrytide::testing {

class Dnsmasq {
 public:
  // `records`: dnsmasq configuration lines (srv-host=..., host-record=...).
  // Names under .test that it does not know get NXDOMAIN.
  explicit Dnsmasq(const std::string& records);
  int port() const { return port_; }
  // "127.0.0.1:<port>", the form name-server settings take.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  PeerDir dir_;
  int port_;
  PeerProcess proc_;
};

}  // namespace qrytide::testing
