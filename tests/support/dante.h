// Debian dante-server on a loopback port: a SOCKS5 proxy that CONNECTs only to
// 127.0.0.1, with no authentication or with user name and password.
#pragma once

#include <string>

#include "support/peer_process.h"

namespace qrytide::testing {

class Dante {
 public:
  // The account the proxy accepts when it asks for a password.
  static constexpr const char* kUser = "socksuser";
  static constexpr const char* kPassword = "s3cret";

  explicit Dante(bool requirePassword);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the proxy logged so far (its connects and disconnects).
  std::string log() const;

 private:
  PeerDir dir_;
  int port_;
  PeerProcess proc_;
};

}  // namespace qrytide::testing
