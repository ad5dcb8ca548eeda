// A SOCKS5 client dialer (no authentication, or user name and password):
// connects to the proxy over TCP and asks it to CONNECT to the target. The
// connection it returns is a byte stream to the target.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/stream.h"

namespace qrytide::socks {

struct Auth {
  std::string User;
  std::string Password;
};

// Connecting to the proxy, and the whole handshake after it: a silent proxy
// must not hold a data channel's set-up for ever.
inline constexpr std::chrono::seconds kProxyConnectTimeout{30};
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

class Dialer {
 public:
  // `proxyAddress` is "host:port"; with `auth` the proxy may pick user name
  // and password authentication, without it only "no authentication" is offered.
  Dialer(std::string proxyAddress, std::optional<Auth> auth);

  // Connects to `address` ("host:port") through the proxy; network "tcp",
  // "tcp4" or "tcp6". A host name is passed to the proxy unresolved. Errors
  // read "socks connect tcp <proxy>-><address>: <reason>".
  platform::Task<platform::Result<platform::StreamPtr>> Dial(std::string network, std::string address) const;

  const std::string& proxyAddress() const { return proxy_; }
  bool hasAuth() const { return auth_.has_value(); }

 private:
  std::string proxy_;
  std::optional<Auth> auth_;
};

}  // namespace qrytide::socks
