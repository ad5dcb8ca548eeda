// The channel pool: the physical data channels of one peer relationship and
// the streams multiplexed over them. Each admitted channel gets a read loop
// (and, on request, a keep-alive prober); inbound streams go to the pool's
// Resolver, outbound streams are opened with Relay. The pool runs in
// generations: Release stops the current one and waits for its tasks, Init
// starts a fresh one on the same pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/stream.h"
#include "platform/sync.h"
#include "platform/task_group.h"
#include "tunnel/conn.h"
#include "tunnel/flow.h"
#include "tunnel/metric.h"
#include "tunnel/writer.h"

namespace qrytide::tunnel {

inline constexpr std::size_t kResolutionSlots = 64;
inline constexpr std::size_t kStreamPermits = 64;
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kReadWindow{10};
inline constexpr int kHeaderIdleWindows = 1;
inline constexpr int kBodyIdleWindows = 3;
inline constexpr int kMaxMissedProbes = 3;
inline constexpr std::chrono::seconds kControlFrameLimit{10};
// Closed channels whose records the pool keeps, the newest ones.
inline constexpr std::size_t kMaxClosedMetrics = 64;

// "connection pool is stopped"
const platform::Error& PoolStoppedError();
// "no data channel relays available"
const platform::Error& NoChannelsError();
// "concurrent resolver limit reached"
const platform::Error& ResolverLimitError();

// The timing of a pool's read loops and probers, production values by
// default (tests shorten the windows and drive the probes with a FakeClock),
// and what the pool announces on its channels.
struct PoolOptions {
  // Ticks of the keep-alive prober and the time probe latencies are taken by.
  platform::Clock* clock = &platform::steadyClock();
  std::chrono::nanoseconds keepAlivePeriod = kKeepAlivePeriod;
  // One read window of the channel read loop (real time: a stream deadline).
  std::chrono::nanoseconds readWindow = kReadWindow;
  int headerIdleWindows = kHeaderIdleWindows;
  int bodyIdleWindows = kBodyIdleWindows;
  // How long a stream that has used up its permits may hold its channel's
  // read loop, measured on `clock` from the moment its last permit was taken;
  // then the stream is closed (a close frame to the peer) and the loop reads
  // on. Zero: no limit, for channels whose prober ends the whole channel
  // instead. The local gateway's in-memory channels have no prober.
  std::chrono::nanoseconds streamStallLimit{0};
  // The capabilities frame offers compact frames; a peer that plays the edge
  // server may decline them to keep its channels in fixed form.
  bool announceCompact = true;
};

// Probe bookkeeping of one channel.
class keepAliveProbeState {
 public:
  using Time = platform::Clock::time_point;
  struct Next {
    std::uint64_t id = 0;
    bool giveUp = false;
  };
  // On every tick: a fresh probe identifier, or give up after the third tick
  // that finds the previous probe unanswered.
  Next next(Time tick);
  // A probe reply: its latency when it answers the outstanding probe.
  std::pair<std::chrono::nanoseconds, bool> response(std::uint64_t id, Time arrival);

 private:
  std::uint64_t outstandingID_ = 0;
  Time sentAt_{};
  int missed_ = 0;
};

class inboundDispatcher;

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // Use NewConnPool.
  ConnPool(std::shared_ptr<Resolver> resolver, PoolOptions options);
  ~ConnPool();

  // Makes the pool usable again after Release; waits for a Release in
  // progress. Nothing happens on a running pool.
  platform::Task<void> Init();
  bool IsStopped() const { return stopped_; }
  std::size_t PoolSize() const { return conns_.size(); }
  // The records of every open channel and of the newest kMaxClosedMetrics
  // closed ones, in admission order. A record handed out stays valid.
  std::vector<std::shared_ptr<ConnMetric>> Metrics() const;
  // Admits one channel: announces the capabilities first, then runs its read
  // loop, on a task of its own when async (returning once admitted or
  // refused), else until the channel has ended.
  platform::Task<void> Pool(platform::StreamPtr channel, bool async, bool keepAlive);
  // Opens an outbound stream for the flow on the next channel, round robin,
  // and attaches client to it. Writes nothing: the peer learns of the stream
  // from its first data frame. On failure the client is closed.
  platform::Result<ConnPtr> Relay(std::uint64_t flowID, platform::StreamPtr client);
  // Stops the generation: closes every channel and stream and waits for the
  // generation's tasks (not for Resolve calls in progress).
  platform::Task<void> Release();

  const PoolOptions& options() const { return options_; }

  // --- for the transport ---
  struct Generation {
    bool stopped = false;
    platform::Event done;
    std::unordered_set<MutexConnPtr> pending;
    platform::CancelSource ctx;
    platform::TaskGroup wg;
  };
  using GenerationPtr = std::shared_ptr<Generation>;

  platform::Result<GenerationPtr> beginAdmission();
  ConnPtr getRelay(std::uint64_t connID) const;
  bool addRelay(const ConnPtr& stream, const MutexConnPtr& writer);
  void detachRelay(const ConnPtr& stream);
  platform::Task<void> closeConn(ConnPtr stream);
  std::uint8_t getSparse() const { return sparse_; }
  void setSparse(std::uint8_t v) { sparse_ = v; }
  platform::Semaphore& resolutionSemaphore() { return resolutionSlots_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  struct connMutexPair {
    platform::StreamPtr conn;
    std::shared_ptr<platform::Mutex> mutex;
    MutexConnPtr writer;
    std::shared_ptr<ConnMetric> metric;
  };
  struct Picked {
    MutexConnPtr writer;
    std::shared_ptr<ConnMetric> metric;
  };

  platform::Result<Picked> takePhysical();
  void unregister(const ConnPtr& stream);
  // The read loop of one channel, and its clean-up.
  platform::Task<void> relay(platform::StreamPtr channel, MutexConnPtr writer, std::shared_ptr<ConnMetric> metric,
                             bool keepAlive, GenerationPtr generation);
  platform::Task<void> monitorKeepAlive(platform::StreamPtr channel, MutexConnPtr writer,
                                        std::shared_ptr<keepAliveProbeState> probes, platform::CancelToken stop,
                                        std::shared_ptr<platform::Event> finished);
  // The frames of the read loop, one after another, until the channel ends
  // or the pool stops.
  platform::Task<void> readFrames(platform::Stream& channel, ReadAhead& in, MutexConn& writer,
                                  const std::shared_ptr<ConnMetric>& metric, std::span<std::byte> buf,
                                  inboundDispatcher& dispatcher, keepAliveProbeState& probes);
  platform::Task<void> cleanupChannel(const MutexConnPtr& writer);
  void installGeneration();

  std::vector<connMutexPair> conns_;
  std::size_t connIdx_ = 0;
  std::vector<std::shared_ptr<ConnMetric>> metrics_;
  std::uint8_t sparse_ = kSparseFixed;
  std::unordered_map<std::uint64_t, ConnPtr> relayConns_;
  std::unordered_map<MutexConn*, std::unordered_map<std::uint64_t, ConnPtr>> channelRelays_;
  std::shared_ptr<Resolver> resolver_;
  bool stopped_ = false;
  PoolOptions options_;
  GenerationPtr generation_;
  platform::Semaphore resolutionSlots_{kResolutionSlots};
};

using ConnPoolPtr = std::shared_ptr<ConnPool>;

// A pool with the resolver (a NullResolver when none is given).
ConnPoolPtr NewConnPool(std::shared_ptr<Resolver> resolver = nullptr, PoolOptions options = {});

// "%s address is nil" / "%s address is empty", filled with the label.
platform::Result<std::string> addressString(const platform::Stream* conn, std::string_view label);

}  // namespace qrytide::tunnel
