/*
 * Passes streams from AcceptClient to a waiting Accept through one shared channel, and wraps a
 * stream so that it reports a visitor's address. The rule server keys its visitors and sessions by
 * the same String() text the wrapper reports, so a change of format must reach both.
 */
#include "modules/resolver/listener.h"

#include <fmt/format.h>

#include <utility>

#include "modules/trace/trace.h"
#include "platform/forwarding.h"
#include "platform/ip.h"

namespace qrytide::resolver {

using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

const platform::Error& ListenerClosedError() {
  static const platform::Error e = platform::Error::sentinel(
      "error in resolver.Listener.Accept().  listener was probably closed", platform::ErrorKind::closed);
  return e;
}

Listener::Listener(platform::Executor ex) : channel_(platform::HandoverListener::make(std::move(ex))) {}

std::shared_ptr<Listener> NewListener(platform::Executor ex) { return std::make_shared<Listener>(std::move(ex)); }

Task<Result<StreamPtr>> Listener::Accept() {
  if (closed_) co_return platform::fail(ListenerClosedError());
  auto conn = co_await channel_->accept();
  // Whatever error the channel gives, callers get the one closed error, as in AcceptClient.
  if (!conn) co_return platform::fail(ListenerClosedError());
  co_return conn;
}

Task<Status> Listener::AcceptClient(StreamPtr conn) {
  if (closed_) co_return platform::fail(ListenerClosedError());
  auto st = co_await channel_->acceptClient(std::move(conn));
  if (!st) co_return platform::fail(ListenerClosedError());
  trace::Debug("listener: accepted new client");
  co_return platform::ok();
}

Status Listener::Close() {
  if (!closed_) {
    // Set before the channel closes, so a call arriving during the close already fails and a
    // second Close does nothing.
    closed_ = true;
    (void)channel_->close();
  }
  return platform::ok();
}

std::string remoteAddr::String() const {
  std::string ip = platform::canonicalIp(address);
  // Text that canonicalIp cannot parse is shown as given.
  if (ip.empty()) ip = address;
  // The colon marks IPv6, whose brackets keep the port apart: "::1" with 4711 gives "[::1]:4711".
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

namespace {

// The connection with the visitor's address as its remote address, and a
// hook run once when it is closed.
class RemoteAddrConn final : public platform::ForwardingStream {
 public:
  RemoteAddrConn(StreamPtr c, remoteAddr remote, CloseRemoteAddrFunc closeFunc)
      : ForwardingStream(std::move(c)),
        remote_(std::move(remote)),
        text_(remote_.String()),
        closeFunc_(std::move(closeFunc)) {}

  Status close() override {
    // The callback is moved out before it runs, so a repeated or nested close cannot run it again.
    if (auto f = std::exchange(closeFunc_, nullptr)) f(remote_);
    return next_->close();
  }
  std::string remoteAddress() const override { return text_; }

 private:
  remoteAddr remote_;
  // Built from remote_, which must stay declared above it because members initialize in
  // declaration order.
  std::string text_;
  CloseRemoteAddrFunc closeFunc_;
};

}  // namespace

StreamPtr NewRemoteAddrConn(StreamPtr conn, std::string address, int port, CloseRemoteAddrFunc closeFunc) {
  return std::make_shared<RemoteAddrConn>(std::move(conn), remoteAddr{std::move(address), port}, std::move(closeFunc));
}

}  // namespace qrytide::resolver
