// The hand-over listener every rule server accepts on, and the connection
// wrapper that shows the server and the relay chain the visitor's address.
//
//   auto listener = NewListener(ex);
//   spawn(ex, server->serve(listener), "rule server");
//   co_await listener->AcceptClient(NewRemoteAddrConn(stream, "203.0.113.7",
//   4711));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/listener.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::resolver {

// "error in resolver.Listener.Accept().  listener was probably closed": what
// Accept and AcceptClient fail with once the listener is closed. Its kind is
// ErrorKind::closed.
const platform::Error& ListenerClosedError();

// A listener whose connections are handed in by code instead of a socket.
// AcceptClient waits until an Accept takes the connection (there is no
// queue); once the listener is closed, both fail at once.
class Listener final : public platform::HandoverListener {
 public:
  explicit Listener(platform::Executor ex);

  platform::Task<platform::Result<platform::StreamPtr>> Accept();
  platform::Task<platform::Status> AcceptClient(platform::StreamPtr conn);
  // Always success; closing twice is fine.
  platform::Status Close();
  // A hand-over point has no address.
  std::string Addr() const { return {}; }
  bool closed() const { return closed_; }

  // --- platform::HandoverListener ---
  platform::Task<platform::Result<platform::StreamPtr>> accept() override { return Accept(); }
  platform::Task<platform::Status> acceptClient(platform::StreamPtr stream) override {
    return AcceptClient(std::move(stream));
  }
  platform::Status close() override { return Close(); }

 private:
  std::shared_ptr<platform::HandoverListener> channel_;
  bool closed_ = false;
};

std::shared_ptr<Listener> NewListener(platform::Executor ex);

// A visitor's address as the rule server sees it: "%s:%d" for IPv4 (an
// IPv4-mapped IPv6 address shows as IPv4), "[%s]:%d" for other IPv6.
struct remoteAddr {
  std::string address;  // an IP literal
  int port = 0;
  std::string Network() const { return "tcp"; }
  std::string String() const;
};

using CloseRemoteAddrFunc = std::function<void(const remoteAddr&)>;

// A connection that reports the visitor's address as its remote address.
// Everything else, fast paths included, is the wrapped connection's; Close
// runs the callback (when given) before closing it.
platform::StreamPtr NewRemoteAddrConn(platform::StreamPtr conn, std::string address, int port,
                                      CloseRemoteAddrFunc closeFunc = {});

}  // namespace qrytide::resolver
