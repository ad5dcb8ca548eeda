#include "modules/resolver/listener.h"

#include <fmt/format.h>

#include <utility>

#include "modules/trace/trace.h"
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
    closed_ = true;
    (void)channel_->close();
  }
  return platform::ok();
}

std::string remoteAddr::String() const {
  std::string ip = platform::canonicalIp(address);
  if (ip.empty()) ip = address;
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

namespace {

namespace asio = boost::asio;

class RemoteAddrConn final : public platform::Stream {
 public:
  RemoteAddrConn(StreamPtr c, remoteAddr remote, CloseRemoteAddrFunc closeFunc)
      : c_(std::move(c)), remote_(std::move(remote)), text_(remote_.String()), closeFunc_(std::move(closeFunc)) {}

  executor_type get_executor() override { return c_->get_executor(); }
  Status close() override {
    if (auto f = std::exchange(closeFunc_, nullptr)) f(remote_);
    return c_->close();
  }
  bool canCloseWrite() const override { return c_->canCloseWrite(); }
  Status closeWrite() override { return c_->closeWrite(); }
  std::string localAddress() const override { return c_->localAddress(); }
  std::string remoteAddress() const override { return text_; }
  void setReadDeadline(platform::Deadline t) override { c_->setReadDeadline(t); }
  void setWriteDeadline(platform::Deadline t) override { c_->setWriteDeadline(t); }

  std::optional<IoOutcome> tryReadNow(asio::mutable_buffer buf) override { return c_->tryReadNow(buf); }
  std::optional<IoOutcome> tryReadAgain(asio::mutable_buffer buf) override { return c_->tryReadAgain(buf); }
  std::optional<IoOutcome> tryWriteNow(asio::const_buffer buf) override { return c_->tryWriteNow(buf); }
  std::optional<IoOutcome> tryWriteNowGather(std::span<const asio::const_buffer> bufs) override {
    return c_->tryWriteNowGather(bufs);
  }
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override { return c_->read(buf); }
  bool canReadScatter() const override { return c_->canReadScatter(); }
  Task<Result<std::size_t>> readScatter(std::span<const asio::mutable_buffer> bufs) override {
    return c_->readScatter(bufs);
  }
  Task<std::pair<std::size_t, Status>> writeSome(std::span<const std::byte> buf) override { return c_->writeSome(buf); }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler handler) override { c_->async_read_some(buf, std::move(handler)); }
  void startWrite(asio::const_buffer buf, IoHandler handler) override { c_->async_write_some(buf, std::move(handler)); }

 private:
  StreamPtr c_;
  remoteAddr remote_;
  std::string text_;
  CloseRemoteAddrFunc closeFunc_;
};

}  // namespace

StreamPtr NewRemoteAddrConn(StreamPtr conn, std::string address, int port, CloseRemoteAddrFunc closeFunc) {
  return std::make_shared<RemoteAddrConn>(std::move(conn), remoteAddr{std::move(address), port}, std::move(closeFunc));
}

}  // namespace qrytide::resolver
