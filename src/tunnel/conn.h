// One logical stream multiplexed over a data channel. Outgoing bytes become
// data frames through the channel writer; incoming payloads are handed over by
// the stream's dispatcher task and either queued for Read or written straight
// into an attached local connection. It is a platform::Stream, so byte copiers
// and HTTP or TLS servers run over it unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/stream.h"
#include "platform/sync.h"
#include "tunnel/frame.h"
#include "tunnel/relay_io.h"
#include "tunnel/writer.h"

namespace qrytide::tunnel {

class ConnMetric;

// Time limits of the frames a stream sends on its own.
inline constexpr std::chrono::seconds kStreamControlLimit{10};
inline constexpr std::chrono::seconds kCloseFrameLimit{5};
// Data frames a Write hands to the channel in one write at most: a 128 KiB
// write of the caller (thirty-two full payloads and a bit) goes out as one.
inline constexpr std::size_t kFramesPerWrite = 33;

// "writing to closed connection"
const platform::Error& WriteClosedError();
// "underlying relay in tunnel.Conn is nil"
const platform::Error& NilRelayError();
// "tunnel connection failed": the peer reported the stream as failed.
const platform::Error& TunnelConnectionFailedError();

// Data frames laid out back to back for one channel write, for a caller that
// reads straight into their payload areas: the payload is then never copied
// into frames. Frame i starts at i * kFixedFrameSize.
class FrameBatch {
 public:
  explicit FrameBatch(std::size_t frames);
  std::size_t frames() const { return payloads_.size(); }
  std::size_t capacity() const { return frames() * kMaxPayload; }
  // Each frame's payload area (kMaxPayload bytes), in order.
  std::span<const boost::asio::mutable_buffer> payloads() const { return payloads_; }

 private:
  friend class Conn;
  std::unique_ptr<std::byte[]> storage_;  // not zeroed: every byte sent is set
  std::vector<boost::asio::mutable_buffer> payloads_;
};

// Buffers for inbound payloads, reused: a busy stream takes and gives back
// thousands of them a second, each one frame's payload, which costs the
// allocator more than a list of spare ones. Per thread, a few hundred at most.
// A short payload gets a buffer of its own size, so that a quiet stream
// holding one keeps no full frame's worth.
std::vector<std::byte> takePayloadBuffer(std::size_t size);
void recyclePayloadBuffer(std::vector<std::byte>&& buf);

// How a stream is made: by the dispatcher from a first frame (inbound) or by
// the pool's Relay (outbound).
struct ConnSetup {
  std::uint8_t ip = 0;
  std::array<std::uint8_t, 16> address{};
  std::uint8_t sparse = kSparseFixed;
  std::uint64_t connID = 0;
  std::uint64_t flowID = 0;
  MutexConnPtr relay;
  std::shared_ptr<ConnMetric> metric;
  platform::StreamPtr client;
};

class Conn final : public platform::Stream {
 public:
  explicit Conn(ConnSetup setup);
  ~Conn() override;

  // host:port with a literal IP address; the address becomes the stream's.
  // Called before the stream is shared.
  platform::Status SetupAddress(std::string_view address);
  // The stream's address as text, when it has one.
  std::pair<std::string, bool> GetIPAddress() const;
  bool IsIPv4() const { return ip_ == 4; }
  bool IsIPv6() const { return ip_ == 6; }
  std::uint64_t FlowID() const { return flowID_; }
  std::uint64_t ConnID() const { return connID_; }
  std::uint8_t Sparse() const { return sparse_; }

  // Attaches the local connection that later payloads are written into; on a
  // closed stream the connection is closed at once instead.
  void SetClient(platform::StreamPtr client);
  platform::StreamPtr GetClient() const { return client_; }
  bool ConnectionError() const { return connError_; }
  bool IsClosed() const { return closed_; }

  // One payload's bytes at most; 0 with no error for an empty buffer.
  platform::Task<platform::Result<std::size_t>> Read(std::span<std::byte> buf);
  // Sends data as data frames of at most 4044 bytes each, up to
  // kFramesPerWrite of them in one channel write.
  platform::Task<Written> Write(std::span<const std::byte> data);
  // Sends the first n bytes of the batch's payload areas, filled in order, as
  // its first frames in one channel write.
  platform::Task<Written> WriteFrames(FrameBatch& batch, std::size_t n);
  // A header-only frame of the option for this stream, also after Close.
  platform::Task<platform::Status> WriteFrame(std::uint16_t option);
  // Closes the stream and sends a close frame (once); waits for a write in
  // progress first.
  platform::Task<platform::Status> Close();

  // --- platform::Stream ---
  executor_type get_executor() override { return ex_; }
  // Read and Write themselves: no Asio operation, no loop round trip.
  platform::Task<platform::Result<std::size_t>> read(std::span<std::byte> buf) override;
  bool readsWithoutOperation() const override { return true; }
  platform::Task<std::pair<std::size_t, platform::Status>> writeSome(std::span<const std::byte> buf) override;
  // Close without waiting: the stream is closed at once, the close frame
  // follows on a task of its own.
  platform::Status close() override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  void setReadDeadline(platform::Deadline t) override;
  void setWriteDeadline(platform::Deadline t) override;

  // --- for the transport ---
  // One inbound payload and the action that frees its flow-control permit
  // once the payload is consumed or dropped.
  struct Inbound {
    std::vector<std::byte> data;
    std::function<void()> release;
  };
  // Delivers one inbound payload. Returns the bytes taken.
  platform::Task<Written> putInboundData(std::vector<std::byte> payload, std::function<void()> release);
  // Delivers payloads in order; to an attached client they go as one write.
  platform::Task<Written> putInboundData(std::vector<Inbound> batch);
  // True while payloads are queued for Read: no client attached, read side
  // open. queueForRead then takes one without a task of its own.
  bool readsItself() const { return !client_ && !closed_ && !readErr_; }
  void queueForRead(Inbound payload);
  // True while payloads go to an attached client: client attached, read side
  // open. writeToClientNow then writes payloads that lie in the caller's
  // buffer without a copy.
  bool deliversToClient() const { return client_ && !closed_ && !readErr_; }
  // One write of the payloads, in order, into the attached client, that does
  // not wait: the bytes it took (none when the client cannot take any now),
  // or the write's error. Only while no other delivery is in progress.
  platform::Result<std::size_t> writeToClientNow(std::span<const boost::asio::const_buffer> payloads);
  // Ends the read side with err unless it has ended already.
  void markReadError(const platform::Error& err);
  void setConnectionError();
  // Closes locally without sending anything: readers see an unexpected end.
  platform::Status closeWithoutFrame();

  // The channel the pool registered the stream under (pool only).
  MutexConn* channel = nullptr;

 protected:
  void startRead(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void startWrite(boost::asio::const_buffer buf, IoHandler handler) override;

 private:
  struct Payload {
    std::vector<std::byte> data;
    std::size_t offset = 0;
    std::function<void()> release;
  };
  static void releaseAll(std::vector<Inbound>& batch);

  // What one attempt of a read finds without waiting; nullopt: must wait.
  std::optional<platform::Result<std::size_t>> tryRead(std::span<std::byte> buf);
  // Marks the stream closed; returns the client taken out, or false when it
  // was closed already.
  std::optional<platform::StreamPtr> markClosed();
  platform::Task<platform::Status> sendCloseFrame(platform::StreamPtr client);
  platform::Task<Written> writeScheduledData(std::span<const std::byte> frameBytes, platform::Deadline deadline);
  // Why a write cannot start now, if it cannot (with the write lock held).
  std::optional<Written> writeRefusal() const;
  // Sets the headers of the batch's frames around the first n payload bytes
  // and writes them to the channel (with the write lock held).
  platform::Task<Written> sendBatch(FrameBatch& batch, std::size_t n, platform::Deadline deadline);
  frame headerFrame(std::uint16_t option) const;
  std::vector<std::function<void()>> dropQueued();
  static void runAll(std::vector<std::function<void()>>& actions);
  // Waits for the read signal, which the read deadline's timer also raises.
  platform::Task<platform::Status> waitForRead(const platform::Executor& ex, platform::CancelToken cancel);
  void armReadTimer(const platform::Executor& ex);
  static platform::Task<void> readForStream(std::shared_ptr<Conn> self, boost::asio::mutable_buffer buf,
                                            IoHandler handler);
  static platform::Task<void> writeForStream(std::shared_ptr<Conn> self, boost::asio::const_buffer buf,
                                             IoHandler handler);

  executor_type ex_;
  std::uint8_t ip_ = 0;
  std::array<std::uint8_t, 16> address_{};
  const std::uint8_t sparse_;
  const std::uint64_t connID_;
  const std::uint64_t flowID_;
  MutexConnPtr relay_;
  std::shared_ptr<ConnMetric> metric_;
  platform::StreamPtr client_;

  platform::Mutex writeMu_;
  bool connError_ = false;
  bool closed_ = false;
  std::deque<Payload> readQueue_;
  std::optional<platform::Error> readErr_;
  platform::Signal readNotify_;
  platform::Deadline readDeadline_ = platform::kNoDeadline;
  platform::Deadline writeDeadline_ = platform::kNoDeadline;
  std::optional<boost::asio::steady_timer> readTimer_;
  platform::Deadline readArmedAt_ = platform::kNoDeadline;  // when the timer's wait ends; kNoDeadline without one
  WriteRequestPtr activeWrite_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace qrytide::tunnel
