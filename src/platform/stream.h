// The one connection type the upper layers see. TCP, TLS over any stream, the
// in-memory pipe, the tunnel stream and SOCKS-dialled connections implement it.
// It models Asio's async stream, so Beast and asio::ssl::stream run over it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/loop.h"

namespace qrytide::platform {


// Error codes a Stream completes Asio operations with, so that Error kinds
// survive the trip through Beast and SSL. EOF travels as asio::error::eof and
// cancellation as asio::error::operation_aborted, as those libraries expect.
enum class StreamErrc { closed = 1, timeout, unexpectedEof };
const boost::system::error_category& streamCategory();
boost::system::error_code makeErrorCode(StreamErrc e);
// Turns a library error code into the Error callers test by kind.
Error toError(const boost::system::error_code& ec);
// The reverse, for implementations that must complete an Asio handler.
boost::system::error_code toErrorCode(const Error& e);

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using IoOutcome = std::pair<boost::system::error_code, std::size_t>;

  virtual ~Stream() = default;
  virtual executor_type get_executor() = 0;

  // Asio's async-stream model; only the first non-empty buffer is used.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, asio::mutable_buffer b) { startRead(b, std::move(h)); }, token,
        firstBuffer(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, asio::const_buffer b) { startWrite(b, std::move(h)); }, token,
        firstConstBuffer(buffers));
  }

  // One attempt that needs no waiting: the outcome when the stream can answer
  // at once, nullopt when the caller must wait for the Asio operation. Streams
  // that cannot tell never answer.
  virtual std::optional<IoOutcome> tryReadNow(asio::mutable_buffer) { return std::nullopt; }
  virtual std::optional<IoOutcome> tryWriteNow(asio::const_buffer) { return std::nullopt; }
  // tryReadNow for a caller that has given the peer time to send (it let the
  // loop run first): the stream tries even where its last read made it
  // expect nothing yet. When it finds nothing, the read started right after
  // it (before the loop runs anything else) waits for the next bytes without
  // trying once more.
  virtual std::optional<IoOutcome> tryReadAgain(asio::mutable_buffer buf) { return tryReadNow(buf); }
  // tryWriteNow of several buffers in order, as one write where the stream
  // can gather them.
  virtual std::optional<IoOutcome> tryWriteNowGather(std::span<const asio::const_buffer>) { return std::nullopt; }
  // tryWriteNowGather for a caller that does not loop on its writes (each
  // comes from a later round of its own work, which waits elsewhere): a run
  // of immediate answers is then no reason to skip the attempt.
  virtual std::optional<IoOutcome> tryWriteAgainGather(std::span<const asio::const_buffer> bufs) {
    return tryWriteNowGather(bufs);
  }

  // One read or write as its Asio outcome: answered at once when the stream
  // can (try*Now), else through the Asio operation.
  Task<IoOutcome> readOnce(asio::mutable_buffer buf);
  Task<IoOutcome> writeOnce(asio::const_buffer buf);

  // Reads what is available (at least one byte unless the buffer is empty).
  // A stream that can answer without an Asio operation (and so without a
  // trip through the loop when the bytes are there) overrides it.
  virtual Task<Result<std::size_t>> read(std::span<std::byte> buf);
  // Whether read is the stream's own coroutine that needs no Asio operation:
  // a layer above then waits in read rather than in async_read_some, which on
  // such a stream costs a spawned task and a posted completion more.
  virtual bool readsWithoutOperation() const { return false; }
  // Reads into several buffers in order as one read, where the stream can
  // (canReadScatter); any other stream fills the first non-empty one only.
  virtual bool canReadScatter() const { return false; }
  virtual Task<Result<std::size_t>> readScatter(std::span<const asio::mutable_buffer> bufs);
  // Writes some of buf (at least one byte unless it is empty): the count and
  // how the write ended. Overridden as read is.
  virtual Task<std::pair<std::size_t, Status>> writeSome(std::span<const std::byte> buf);
  // Writes every byte, or fails.
  Task<Status> write(std::span<const std::byte> buf);
  Task<Status> write(std::string_view text);

  // Closes both directions; pending operations complete with the closed error.
  virtual Status close() = 0;
  // Ends the write direction only, where the connection has one.
  virtual bool canCloseWrite() const { return false; }
  virtual Status closeWrite();

  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;
  // Whether the peer is known to have ended its side (or reset) already,
  // without reading anything. False where a stream cannot tell.
  virtual bool peerClosed() const { return false; }

  // After a deadline (kNoDeadline clears it) pending and later reads or
  // writes fail with the timeout error; it also reaches an operation already
  // waiting.
  virtual void setReadDeadline(Deadline t) = 0;
  virtual void setWriteDeadline(Deadline t) = 0;
  void setDeadline(Deadline t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

 protected:
  // One pending read and one pending write at a time; completions are posted,
  // never made inline.
  virtual void startRead(asio::mutable_buffer buf, IoHandler handler) = 0;
  virtual void startWrite(asio::const_buffer buf, IoHandler handler) = 0;

 private:
  template <class Seq>
  static asio::mutable_buffer firstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }
  template <class Seq>
  static asio::const_buffer firstConstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }
};

using StreamPtr = std::shared_ptr<Stream>;

// Fills all of buf, reading as often as needed. A stream that ends before the
// first byte gives EOF, one that ends part-way "unexpected EOF"; other errors
// pass through. Full writes are Stream::write.
Task<Status> readFull(Stream& s, std::span<std::byte> buf);

}  // namespace qrytide::platform
