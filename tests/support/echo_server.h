// A TCP echo service on a loopback port for tests: every connection gets its
// bytes back and is half-closed when its peer half-closes.
//
//   testing::EchoServer echo(ex);
//   auto c = co_await platform::dialTcp(fmt::format("127.0.0.1:{}", echo.port()), 1s);
#pragma once

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/tcp.h"

namespace qrytide::testing {

class EchoServer {
 public:
  // On the loopback port given, else on a free one.
  explicit EchoServer(platform::Executor ex, int port = 0) {
    auto l = platform::listenTcp(ex, "127.0.0.1:" + std::to_string(port));
    if (!l) throw std::runtime_error("echo server: " + l.error().message());
    listener_ = std::shared_ptr<platform::TcpListener>(std::move(*l));
    platform::spawn(ex, acceptLoop(listener_), "echo accept");
  }
  ~EchoServer() { listener_->close(); }
  int port() const { return listener_->port(); }

 private:
  // Holds the listener: its last accept completes after the server is gone.
  static platform::Task<void> acceptLoop(std::shared_ptr<platform::TcpListener> l) {
    while (true) {
      auto c = co_await l->accept();
      if (!c) co_return;
      platform::spawn(co_await boost::asio::this_coro::executor, echo(*c), "echo conn");
    }
  }
  static platform::Task<void> echo(platform::StreamPtr c) {
    std::vector<std::byte> buf(16384);
    while (true) {
      auto n = co_await c->read(buf);
      if (!n) break;
      auto w = co_await c->write(std::span(buf).first(*n));
      if (!w) break;
    }
    (void)c->closeWrite();
  }
  std::shared_ptr<platform::TcpListener> listener_;
};

}  // namespace qrytide::testing
