// A stream that hands every call to the stream it wraps. Wrappers that change
// one or two things about a connection (a prefix read first, another remote
// address, a hook on close) derive from it and override only those.
#pragma once

#include <utility>

#include "platform/stream.h"

namespace qrytide::platform {

// Passes each call directly to the wrapped stream, without going through its own other methods. An
// override therefore changes just the one entry point: a wrapper that alters the incoming bytes
// has to cover read, readScatter, tryReadNow, tryReadAgain and startRead together, or some reads
// will bypass it. The same holds for the write calls. The wrapped stream must not be null, as no
// call checks for it.
class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(StreamPtr next) : next_(std::move(next)) {}

  executor_type get_executor() override { return next_->get_executor(); }
  Status close() override { return next_->close(); }
  bool canCloseWrite() const override { return next_->canCloseWrite(); }
  Status closeWrite() override { return next_->closeWrite(); }
  std::string localAddress() const override { return next_->localAddress(); }
  std::string remoteAddress() const override { return next_->remoteAddress(); }
  bool peerClosed() const override { return next_->peerClosed(); }
  void setReadDeadline(Deadline t) override { next_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { next_->setWriteDeadline(t); }

  std::optional<IoOutcome> tryReadNow(asio::mutable_buffer buf) override { return next_->tryReadNow(buf); }
  std::optional<IoOutcome> tryReadAgain(asio::mutable_buffer buf) override { return next_->tryReadAgain(buf); }
  std::optional<IoOutcome> tryWriteNow(asio::const_buffer buf) override { return next_->tryWriteNow(buf); }
  std::optional<IoOutcome> tryWriteNowGather(std::span<const asio::const_buffer> bufs) override {
    return next_->tryWriteNowGather(bufs);
  }
  std::optional<IoOutcome> tryWriteAgainGather(std::span<const asio::const_buffer> bufs) override {
    return next_->tryWriteAgainGather(bufs);
  }
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override { return next_->read(buf); }
  // This answer and canReadScatter describe next_. A wrapper that changes how reads work must make
  // sure that they still hold for itself.
  bool readsWithoutOperation() const override { return next_->readsWithoutOperation(); }
  bool canReadScatter() const override { return next_->canReadScatter(); }
  Task<Result<std::size_t>> readScatter(std::span<const asio::mutable_buffer> bufs) override {
    return next_->readScatter(bufs);
  }
  Task<std::pair<std::size_t, Status>> writeSome(std::span<const std::byte> buf) override {
    return next_->writeSome(buf);
  }

 protected:
  // Enters next_ by its async_read_some and moves the handler along, so completion comes from
  // next_ and this layer adds no step of its own.
  void startRead(asio::mutable_buffer buf, IoHandler handler) override {
    next_->async_read_some(buf, std::move(handler));
  }
  void startWrite(asio::const_buffer buf, IoHandler handler) override {
    next_->async_write_some(buf, std::move(handler));
  }

  // Open to derived classes, so that an override can do its own part and then call the wrapped
  // stream.
  StreamPtr next_;
};

}  // namespace qrytide::platform
