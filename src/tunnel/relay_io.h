// I/O routines shared by the transport and the routing layer: joining two
// connections, writing a block completely, and reading exactly n bytes from a
// channel under a renewable idle window.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::tunnel {

class ConnMetric;

// A copy direction starts with a buffer of one frame's data payload, so a
// quiet connection relayed into a stream costs one data frame per read. When
// a read fills the buffer the connection is busy, and the buffer grows to
// kRelayBufferMax: a read then becomes up to sixty-four full frames, which a
// stream hands to its channel in one write. A read that brings no more than
// the small size shrinks it back.
inline constexpr std::size_t kRelayBufferSize = 4044;
inline constexpr std::size_t kRelayBufferMax = 64 * kRelayBufferSize;

// "short write": a writer took no byte and reported no error.
const platform::Error& ShortWriteError();
// "max successive timesout reached": a whole read passed with no byte at all.
// Compared by identity, so an idle wait tells itself apart from a cut-off read.
const platform::Error& MaxSuccessiveTimeoutsError();

// Bytes written and how the write ended.
struct Written {
  std::size_t n = 0;
  platform::Status status;
};

// Copies a -> b and b -> a until both directions have ended. The end of input
// on one side half-closes the other (close-write where it has one, else
// close); the first failure of either direction closes both at once. With
// closeBoth both are closed at the end in any case.
platform::Task<void> RelayConnEx(platform::StreamPtr a, platform::StreamPtr b, bool closeBoth);
// RelayConnEx with closeBoth.
platform::Task<void> RelayConn(platform::StreamPtr a, platform::StreamPtr b);

// Writes all of data with as many writes as the writer needs; progressed,
// when given, runs after every write that moved bytes.
platform::Task<Written> writeFull(platform::Stream& w, std::span<const std::byte> data,
                                  const std::function<void()>& progressed = {});
// writeFull, closing the connection when it fails.
platform::Task<Written> writeFullConn(platform::Stream& c, std::span<const std::byte> data);

// Fills the first n bytes of buf from c. Each attempt runs under a read
// deadline of one window; only consecutive windows that bring no byte count
// towards maxIdle, so a read that keeps trickling in never times out. Every
// timeout is counted in the metric when one is given.
platform::Task<platform::Status> connRelayRead(platform::Stream& c, std::span<std::byte> buf, std::size_t n,
                                               int maxIdle, std::chrono::nanoseconds window,
                                               ConnMetric* metric);

// A read-ahead buffer in front of a channel, for its read loop: each read of
// the channel takes all the room the buffer has, and the loop decodes frames
// where they lie. A quiet channel keeps a small buffer; a read that fills it
// makes it kBusyCapacity, so that a busy channel's frames come several channel
// writes at a time, and kQuietReads reads in a row that bring no more than the
// small size shrink it back.
//
// A caller that still holds views of consumed bytes (frames it has yet to
// hand on) asks a fill to keep them: a fill that must make room then
// carries the buffered bytes over to a second buffer instead of moving them
// within this one, so the views stay valid until the next such change.
class ReadAhead {
 public:
  static constexpr std::size_t kCapacity = 16 * 1024;
  static constexpr std::size_t kBusyCapacity = 512 * 1024;
  static constexpr int kQuietReads = 8;
  explicit ReadAhead(platform::Stream& c) : c_(c) { resize(kCapacity); }

  // The next n buffered bytes in place (empty when fewer are buffered); they
  // stay valid until the next fill (see keepConsumed), and consume(n) moves
  // past them.
  std::span<const std::byte> peek(std::size_t n) const {
    return end_ - begin_ < n ? std::span<const std::byte>() : std::span<const std::byte>(buf_.get() + begin_, n);
  }
  void consume(std::size_t n) { begin_ += std::min(n, end_ - begin_); }
  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return size_; }
  // Changes whenever a fill moves the buffered bytes or changes buffers.
  std::uint64_t generation() const { return generation_; }
  // Whether the next fills keep the views of this generation's consumed
  // bytes valid (through one change of generation at most).
  void keepConsumed(bool keep) { keepConsumed_ = keep; }
  // Runs before a fill waits for the channel (when the channel cannot tell,
  // before every read of it): the caller lets go of held views there.
  void beforeWait(std::function<void()> f) { beforeWait_ = std::move(f); }

 private:
  friend platform::Task<platform::Status> connRelayFill(ReadAhead&, std::size_t, std::size_t, int,
                                                        std::chrono::nanoseconds, ConnMetric*);
  friend class ReadAheadFill;
  void resize(std::size_t size);
  // Room for `want` bytes from the first buffered one: the buffered bytes
  // move to the front when the end is too near (an empty buffer may change
  // size here), or over to the spare buffer when consumed bytes are kept.
  void makeRoom(std::size_t want);
  // Makes the spare buffer, of `size` bytes, the one in use, with the
  // buffered bytes at its front.
  void switchBuffers(std::size_t size);
  // One read of the channel into all the room after the buffered bytes.
  platform::Task<platform::Result<std::size_t>> readMore();

  platform::Stream& c_;
  std::unique_ptr<std::byte[]> buf_;  // not zeroed: only bytes a read brings are used
  std::size_t size_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool filled_ = false;  // the last read took all the room there was
  int quietReads_ = 0;
  std::unique_ptr<std::byte[]> spare_;  // the buffer before the last switch, kept for reuse
  std::size_t spareSize_ = 0;
  std::uint64_t generation_ = 0;
  bool keepConsumed_ = false;
  std::function<void()> beforeWait_;
};

// Buffers at least skip + n bytes in `c`, under connRelayRead's windows and
// errors, which count the n bytes after the first `skip` buffered ones (a
// frame's body after its header, say).
platform::Task<platform::Status> connRelayFill(ReadAhead& c, std::size_t skip, std::size_t n, int maxIdle,
                                               std::chrono::nanoseconds window, ConnMetric* metric);

// A passed deadline, anywhere in the error's chain.
bool isTimeoutErrorCommon(const platform::Error& err);
// isTimeoutErrorCommon, or the system's "connection timed out" (ETIMEDOUT),
// which the platform's stream errors already report as a timeout.
bool isTimeoutError(const platform::Error& err);

}  // namespace qrytide::tunnel
