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
  void setReadDeadline(Deadline t) override { next_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { next_->setWriteDeadline(t); }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler handler) override {
    if (offset_ == buffered_.size()) {
      next_->async_read_some(buf, std::move(handler));
      return;
    }
    std::size_t n = std::min(buf.size(), buffered_.size() - offset_);
    std::memcpy(buf.data(), buffered_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      offset_ = 0;
    }
    asio::post(next_->get_executor(),
               [handler = std::move(handler), n]() mutable { std::move(handler)(boost::system::error_code{}, n); });
  }
  void startWrite(asio::const_buffer buf, IoHandler handler) override {
    next_->async_write_some(buf, std::move(handler));
  }

 private:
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
