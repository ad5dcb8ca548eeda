/*
 * Puts a stored string in front of a wrapped connection. Each read entry point asks drained() and
 * then either copies from the string through takePrefix or hands the call to the next stream. No
 * single read mixes the two sources, so one that reaches the end of the string returns short.
 */
#include "platform/prefixed.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "platform/forwarding.h"

namespace qrytide::platform {

namespace {

class PrefixedStream final : public ForwardingStream {
 public:
  PrefixedStream(StreamPtr next, std::string buffered)
      : ForwardingStream(std::move(next)), buffered_(std::move(buffered)) {}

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
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    if (!drained()) co_return takePrefix(asio::buffer(buf.data(), buf.size()));
    co_return co_await next_->read(buf);
  }
  // False only while prefix bytes remain, so the answer can change during the stream's life and
  // must not be kept.
  bool canReadScatter() const override { return drained() && next_->canReadScatter(); }
  Task<Result<std::size_t>> readScatter(std::span<const asio::mutable_buffer> bufs) override {
    // The base version calls the virtual read, which comes back to the override above and takes
    // from the prefix.
    if (!drained()) co_return co_await Stream::readScatter(bufs);
    co_return co_await next_->readScatter(bufs);
  }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler handler) override {
    if (drained()) {
      next_->async_read_some(buf, std::move(handler));
      return;
    }
    std::size_t n = takePrefix(buf);
    // The bytes are already copied, but startRead must not complete inline, so the handler is
    // posted.
    asio::post(next_->get_executor(),
               [handler = std::move(handler), n]() mutable { std::move(handler)(boost::system::error_code{}, n); });
  }

 private:
  bool drained() const { return offset_ == buffered_.size(); }
  // Copies out the next prefix bytes; the prefix is let go once read.
  std::size_t takePrefix(asio::mutable_buffer buf) {
    // With 10 bytes stored, offset 4 and room for 4, n is 4; the next such read gets the last 2.
    std::size_t n = std::min(buf.size(), buffered_.size() - offset_);
    std::memcpy(buf.data(), buffered_.data() + offset_, n);
    offset_ += n;
    if (drained()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      // Matches the size of the emptied string, so drained() stays true.
      offset_ = 0;
    }
    return n;
  }

  std::string buffered_;
  std::size_t offset_ = 0;
};

}  // namespace

StreamPtr withPrefix(StreamPtr next, std::string buffered) {
  if (buffered.empty()) return next;
  return std::make_shared<PrefixedStream>(std::move(next), std::move(buffered));
}

}  // namespace qrytide::platform
