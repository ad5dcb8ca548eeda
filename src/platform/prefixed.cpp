#include "platform/prefixed.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace qrytide::platform {

namespace {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(StreamPtr next, std::string buffered)
      : next_(std::move(next)), buffered_(std::move(buffered)) {}

  executor_type get_executor() override { return next_->get_executor(); }
  Status close() override { return next_->close(); }
  bool canCloseWrite() const override { return next_->canCloseWrite(); }
  Status closeWrite() override { return next_->closeWrite(); }
  std::string localAddress() const override { return next_->localAddress(); }
  std::string remoteAddress() const override { return next_->remoteAddress(); }
  bool peerClosed() const override { return next_->peerClosed(); }
  void setReadDeadline(Deadline t) override { next_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { next_->setWriteDeadline(t); }

  // Once the prefix is read, every operation is the connection's own, fast
  // paths included.
  std::optional<IoOutcome> tryReadNow(asio::mutable_buffer buf) override {
    if (!drained()) return IoOutcome{{}, takePrefix(buf)};
    return next_->tryReadNow(buf);
  }
  std::optional<IoOutcome> tryReadAgain(asio::mutable_buffer buf) override {
    if (!drained()) return IoOutcome{{}, takePrefix(buf)};
    return next_->tryReadAgain(buf);
  }
  std::optional<IoOutcome> tryWriteNow(asio::const_buffer buf) override { return next_->tryWriteNow(buf); }
  std::optional<IoOutcome> tryWriteNowGather(std::span<const asio::const_buffer> bufs) override {
    return next_->tryWriteNowGather(bufs);
  }
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    if (!drained()) co_return takePrefix(asio::buffer(buf.data(), buf.size()));
    co_return co_await next_->read(buf);
  }
  bool readsWithoutOperation() const override { return next_->readsWithoutOperation(); }
  bool canReadScatter() const override { return drained() && next_->canReadScatter(); }
  Task<Result<std::size_t>> readScatter(std::span<const asio::mutable_buffer> bufs) override {
    if (!drained()) co_return co_await Stream::readScatter(bufs);
    co_return co_await next_->readScatter(bufs);
  }
  Task<std::pair<std::size_t, Status>> writeSome(std::span<const std::byte> buf) override {
    co_return co_await next_->writeSome(buf);
  }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler handler) override {
    if (drained()) {
      next_->async_read_some(buf, std::move(handler));
      return;
    }
    std::size_t n = takePrefix(buf);
    asio::post(next_->get_executor(),
               [handler = std::move(handler), n]() mutable { std::move(handler)(boost::system::error_code{}, n); });
  }
  void startWrite(asio::const_buffer buf, IoHandler handler) override {
    next_->async_write_some(buf, std::move(handler));
  }

 private:
  bool drained() const { return offset_ == buffered_.size(); }
  // Copies out the next prefix bytes; the prefix is let go once read.
  std::size_t takePrefix(asio::mutable_buffer buf) {
    std::size_t n = std::min(buf.size(), buffered_.size() - offset_);
    std::memcpy(buf.data(), buffered_.data() + offset_, n);
    offset_ += n;
    if (drained()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      offset_ = 0;
    }
    return n;
  }

  StreamPtr next_;
  std::string buffered_;
  std::size_t offset_ = 0;
};

}  // namespace

StreamPtr withPrefix(StreamPtr next, std::string buffered) {
  if (buffered.empty()) return next;
  return std::make_shared<PrefixedStream>(std::move(next), std::move(buffered));
}

}  // namespace qrytide::platform
