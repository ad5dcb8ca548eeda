// Inbound stream dispatch of one channel: the read loop hands it every data
// and close frame. Each stream seen on the channel gets a state and a task
// that delivers its frames in order, resolving a new inbound stream on its
// first data frame. Flow control: a stream holds at most 64 undelivered or
// unread data frames; the next one holds the channel's read loop until the
// stream's reader catches up, the stream is stopped or the channel ends, or
// (with the pool's streamStallLimit) until the stream has had no permit for
// that long, when it is closed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/queue.h"
#include "platform/sync.h"
#include "tunnel/pool.h"

namespace qrytide::tunnel {

class inboundDispatcher : public std::enable_shared_from_this<inboundDispatcher> {
 public:
  inboundDispatcher(ConnPoolPtr pool, platform::StreamPtr physical, MutexConnPtr writer,
                    ConnPool::GenerationPtr generation);

  // Takes one validated frame of option 5 or 6 whose payload still lies in
  // the read loop's buffer; copies what it keeps. Waits while the stream has
  // no permit left.
  platform::Task<void> dispatch(const frame& f, const std::shared_ptr<ConnMetric>& metric);
  // dispatch without waiting: false when the stream has no permit left, and
  // then the frame must go to dispatch.
  bool offer(const frame& f, const std::shared_ptr<ConnMetric>& metric);
  // A data frame whose payload lies in the read loop's buffer, for a stream
  // whose task has nothing in hand or queued and whose payloads go to an
  // attached client: the payload joins a run of such frames of that stream,
  // true then. The run goes to the client in one write, without copies, at
  // the next flushRun, which the read loop calls before it reads into its
  // buffer again (unless the read keeps the run's bytes where they are and
  // needs no waiting) or hands over any frame that gather did not take.
  // `generation` is the read-ahead buffer's (ReadAhead::generation).
  bool gather(const frame& f, std::uint64_t generation);
  // Whether a run is pending whose payloads all lie in the read-ahead
  // buffer's generation given.
  bool runWithin(std::uint64_t generation) const { return runState_ && runGeneration_ == generation; }
  // Writes the pending run into its client with a write that does not wait;
  // what the client does not take then is queued as the stream's next frames.
  void flushRun();
  // True once since a data frame went to a stream's queue: its task, woken
  // for it, has yet to run.
  bool takeQueued() { return std::exchange(queued_, false); }
  // Stops every remaining stream of the channel without sending frames.
  void abortAll();
  // The channel has ended (its prober gave up, a frame could not be written,
  // its read loop ended): every stream stops, a wait for a permit included.
  void endChannel() { channelEnd_.cancel(); }

 private:
  struct inboundFrame {
    std::uint16_t option = 0;
    std::vector<std::byte> data;
    bool permit = false;  // holds one of the stream's permits (data frames)
  };
  struct inboundState {
    inboundState(ConnPtr c, const platform::CancelToken& channelEnd) : conn(std::move(c)), stop(channelEnd) {}
    ConnPtr conn;
    platform::Queue<inboundFrame> queue{kStreamPermits + 1};
    platform::Semaphore permits{kStreamPermits};
    platform::CancelSource stop;  // also cancelled with the channel's end
    bool stopOnce = false;
    bool aborted = false;
    bool terminalQueued = false;
    bool resolved = false;
    bool idle = false;  // the task waits for a frame with nothing in hand
    // When the stream last took its last permit (kept with a stall limit only).
    platform::Clock::time_point fullSince{};
  };
  using StatePtr = std::shared_ptr<inboundState>;

  // The frame's stream, made on its first frame; none when the frame is
  // dropped. A reference to its entry in states_, valid until states_ next
  // changes: no reference count is taken per frame.
  const StatePtr& stateFor(const frame& f, const std::shared_ptr<ConnMetric>& metric);
  void enqueue(const StatePtr& st, const frame& f, bool permit);
  // The action that frees one of the stream's permits once its payload is consumed.
  static std::function<void()> permitRelease(const StatePtr& st);
  static void releasePermit(inboundState& st, inboundFrame& f);
  // Notes the time a stream is left without permits, for the stall limit.
  void tookPermit(inboundState& st);
  // The wait of a stream out of permits, ended at the stall limit if any.
  platform::Task<platform::Status> waitForPermit(StatePtr st);
  static platform::Task<void> run(std::shared_ptr<inboundDispatcher> self, StatePtr st);
  platform::Task<platform::Status> resolve(const StatePtr& st);
  void abort(const StatePtr& st, std::uint16_t option);
  void stopAndDiscard(inboundState& st);
  void sendControl(std::uint16_t option, std::uint64_t connID, std::uint64_t flowID);
  void removeState(const StatePtr& st);

  ConnPoolPtr pool_;
  platform::StreamPtr physical_;
  MutexConnPtr writer_;
  ConnPool::GenerationPtr generation_;
  platform::Clock& clock_;
  std::chrono::nanoseconds stallLimit_;
  // Cancelled when the channel ends or the generation is cancelled: every
  // stream of the channel stops with it.
  platform::CancelSource channelEnd_;
  std::unordered_map<std::uint64_t, StatePtr> states_;
  // The pending run of gather: its stream and payloads (views into the read
  // loop's buffer); the list keeps its room from run to run.
  StatePtr runState_;
  std::vector<boost::asio::const_buffer> runPayloads_;
  std::uint64_t runGeneration_ = 0;  // the read-ahead buffer's, at the run's first payload
  bool queued_ = false;
  // The IDs of streams that ended, so that frames still in flight for one
  // are dropped instead of starting a new stream; the newest kTerminalIDs
  // only, so that a long-lived channel does not keep one per stream it ever
  // carried.
  static constexpr std::size_t kTerminalIDs = 1024;
  std::unordered_set<std::uint64_t> terminal_;
  std::deque<std::uint64_t> terminalOrder_;
};

}  // namespace qrytide::tunnel
