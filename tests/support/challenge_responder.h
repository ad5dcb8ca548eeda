// The HTTP-01 and TLS-ALPN-01 responders an ACME test runs on loopback
// ports: an HTTP server with the test's handler, and a TLS listener whose
// every handshake uses the configuration `tlsConfig` makes for it (the
// handshake is all a validation needs; the connection is then closed).
//
//   ChallengeResponder responder(loop, handler, [&] { return cfg->TLSConfig(); });
//   Pebble pebble({.httpPort = responder.httpPort(), .tlsPort = responder.tlsPort()});
//   ...
//   responder.close(); loop.settle();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "support/async.h"

namespace qrytide::testing {

class ChallengeResponder {
 public:
  ChallengeResponder(TestLoop& loop, platform::http::HandlerPtr handler,
                     std::function<platform::TlsServerConfig()> tlsConfig);
  ChallengeResponder(const ChallengeResponder&) = delete;
  ChallengeResponder& operator=(const ChallengeResponder&) = delete;

  // Stops both listeners; the loop then winds their tasks down.
  void close();

  std::uint16_t httpPort() const { return http_->port(); }
  std::uint16_t tlsPort() const { return tls_->port(); }
  std::string httpAddress() const { return http_->address(); }
  std::string tlsAddress() const { return tls_->address(); }

 private:
  platform::Task<void> serveTls();

  TestLoop& loop_;
  std::function<platform::TlsServerConfig()> tlsConfig_;
  std::shared_ptr<platform::TcpListener> http_;
  std::shared_ptr<platform::TcpListener> tls_;
  std::shared_ptr<platform::http::Server> server_;
};

}  // namespace qrytide::testing
