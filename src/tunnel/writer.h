// The channel writer: the one path by which frames reach a data channel. Many
// tasks submit whole encoded frames; one writer task puts them on the wire one
// at a time, control frames ahead of queued data frames, each within its time
// limit or deadline. A write that fails after it started may have left part of
// a frame on the wire, so it shuts the channel down and fails everything still
// queued.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/stream.h"
#include "platform/sync.h"
#include "tunnel/relay_io.h"

namespace qrytide::tunnel {

class MutexConn;

inline constexpr std::size_t kControlQueueLimit = 64;
inline constexpr std::size_t kDataQueueLimit = 256;

using physicalWriteResult = Written;

// One write: made by the submitter, shared with the writer task until it is
// over. The frame bytes are borrowed: they must stay valid until submit
// returns (a request given up before it started is never written).
class physicalWriteRequest {
 public:
  physicalWriteRequest(std::span<const std::byte> data, bool control, std::chrono::nanoseconds timeout,
                       platform::Deadline deadline = platform::kNoDeadline)
      : data_(data), control_(control), timeout_(timeout), deadline_(deadline) {}
  physicalWriteRequest(const physicalWriteRequest&) = delete;
  physicalWriteRequest& operator=(const physicalWriteRequest&) = delete;

  bool control() const { return control_; }
  void finish() { finished_ = true; }
  // Gives the request up; true only if the writer had neither started nor
  // finished it, and then it is never written.
  bool cancelBeforeStart();
  platform::Deadline deadlineValue() const { return deadline_; }
  // Moves the deadline of a request that is queued or being written: a
  // waiting submitter re-reads it, a running write gets it as the channel's
  // write deadline. kNoDeadline removes it. A request that is over is left
  // alone, so a late move never reaches a later write.
  void updateDeadline(platform::Deadline t);

 private:
  friend class MutexConn;
  // Wakes the submitter (outcome delivered or deadline moved).
  void wake();
  void deliver(Written w);

  std::span<const std::byte> data_;
  bool control_;
  std::chrono::nanoseconds timeout_;
  platform::Deadline deadline_;
  bool started_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool physicalDeadline_ = false;  // the channel's write deadline was set for this request
  std::optional<Written> result_;
  platform::Signal woken_;                            // raised by wake()
  std::optional<boost::asio::steady_timer> waiting_;  // the submitter's deadline, when it has one
  std::weak_ptr<MutexConn> writer_;
};

using WriteRequestPtr = std::shared_ptr<physicalWriteRequest>;

// Writer of one physical channel. It also is the channel as a plain
// connection: reads go straight to the channel, writes are data requests
// without a deadline. Close (or a fatal write) ends it for good.
class MutexConn final : public platform::Stream {
 public:
  // Use NewMutexConn.
  MutexConn(platform::StreamPtr conn, std::shared_ptr<platform::Mutex> mu);
  ~MutexConn() override;

  // A control frame, written within `limit` of its start (none when <= 0).
  platform::Task<Written> writeControl(std::span<const std::byte> data, std::chrono::nanoseconds limit);
  // A data frame that must start before `deadline` (kNoDeadline: none).
  platform::Task<Written> writeDataDeadline(std::span<const std::byte> data, platform::Deadline deadline);
  // Queues a prepared request and waits for its outcome; waiting for room in
  // a full queue is not limited by the request's deadline.
  platform::Task<Written> submit(WriteRequestPtr req);

  // Shuts the writer down with the closed error, waits for the writer task to
  // end, and returns the result of closing the channel (the same on every
  // call). close() does the same without waiting.
  platform::Task<platform::Status> Close();
  platform::Status close() override;

  executor_type get_executor() override { return ex_; }
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  void setReadDeadline(platform::Deadline t) override;
  void setWriteDeadline(platform::Deadline t) override;

  bool isClosed() const { return closed_; }

  // Shuts the channel down with the timeout error once a write has moved no
  // byte for `limit` on the clock: a peer that stops reading would otherwise
  // hold every submitter, probes included, for ever. Called at most once,
  // before the channel carries frames.
  void watchStalls(platform::Clock& clock, std::chrono::nanoseconds limit);

 protected:
  void startRead(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void startWrite(boost::asio::const_buffer buf, IoHandler handler) override;

 private:
  friend class physicalWriteRequest;
  friend std::shared_ptr<MutexConn> NewMutexConn(platform::StreamPtr, std::shared_ptr<platform::Mutex>);

  static platform::Task<void> runWriter(std::shared_ptr<MutexConn> self);
  static platform::Task<void> runWatchdog(std::weak_ptr<MutexConn> weak, platform::Clock& clock,
                                          std::chrono::nanoseconds limit, platform::CancelToken stop);
  static platform::Task<void> writeForStream(std::shared_ptr<MutexConn> self, boost::asio::const_buffer buf,
                                             IoHandler handler);
  // (result, fatal)
  platform::Task<std::pair<Written, bool>> performWrite(physicalWriteRequest& req);
  void shutdown(const platform::Error& err);
  platform::Error terminalError() const;

  platform::StreamPtr conn_;
  std::shared_ptr<platform::Mutex> mu_;  // the channel's write lock, held for each physical write
  executor_type ex_;
  std::deque<WriteRequestPtr> controlQueue_;
  std::deque<WriteRequestPtr> dataQueue_;
  platform::Semaphore controlRoom_{kControlQueueLimit};
  platform::Semaphore dataRoom_{kDataQueueLimit};
  platform::Signal work_;            // raised when a request is queued or at shutdown
  platform::CancelSource closing_;   // ends waits for room at shutdown
  bool closed_ = false;
  std::optional<platform::Error> terminalErr_;
  platform::Status closeErr_;
  physicalWriteRequest* running_ = nullptr;  // the request being written
  platform::Clock* stallClock_ = nullptr;    // with watchStalls: when the running write last moved
  platform::Clock::time_point lastProgress_{};
  bool busy_ = false;                        // a request is being handled (by the task or a submitter)
  platform::Event done_;                     // the writer task has ended
};

using MutexConnPtr = std::shared_ptr<MutexConn>;

// A writer for the channel; a fresh write lock is made when none is given.
// With a channel it starts the writer task, which keeps the writer alive
// until it is closed. Without one every operation fails with
// "underlying connection is nil".
MutexConnPtr NewMutexConn(platform::StreamPtr conn, std::shared_ptr<platform::Mutex> mu = nullptr);

// How a stream writes a control frame on its channel.
platform::Task<Written> writePhysicalControl(MutexConn& channel, std::span<const std::byte> data,
                                             std::chrono::nanoseconds limit);

// "underlying connection is nil"
const platform::Error& NilConnError();

}  // namespace qrytide::tunnel
