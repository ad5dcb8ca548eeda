/*
 * Serves HTTP and TLS side by side on one test loop, with one task per listener and another for
 * each TLS connection.
 */
#include "support/challenge_responder.h"

namespace qrytide::testing {

namespace p = platform;

ChallengeResponder::ChallengeResponder(TestLoop& loop, p::http::HandlerPtr handler,
                                       std::function<p::TlsServerConfig()> tlsConfig)
    : loop_(loop), tlsConfig_(std::move(tlsConfig)) {
  // Port 0 lets the system pick a free port, so tests running in parallel do not collide.
  http_ = p::listenTcp(loop_.executor(), "127.0.0.1:0").value();
  tls_ = p::listenTcp(loop_.executor(), "127.0.0.1:0").value();
  server_ = p::http::Server::make(loop_.executor(), std::move(handler));
  // The pointers are passed as parameters because the coroutine frame keeps those, while captures
  // would die with the temporary lambda.
  loop_.start([](std::shared_ptr<p::http::Server> s, std::shared_ptr<p::TcpListener> l) -> p::Task<void> {
    (void)co_await s->serve(p::ListenerPtr(l));
  }(server_, http_));
  loop_.start(serveTls());
}

void ChallengeResponder::close() {
  server_->close();
  (void)tls_->close();
}

p::Task<void> ChallengeResponder::serveTls() {
  for (;;) {
    auto conn = co_await tls_->accept();
    if (!conn) co_return;
    auto config = tlsConfig_();
    loop_.start([](p::StreamPtr s, p::TlsServerConfig c) -> p::Task<void> {
      if (auto tls = co_await p::tlsServer(std::move(s), std::move(c))) (void)(*tls)->close();
    }(std::move(*conn), std::move(config)));
  }
}

}  // namespace qrytide::testing
