// The read loop of one channel, its keep-alive prober and its clean-up.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "platform/timefmt.h"
#include "tunnel/dispatch.h"
#include "tunnel/pool.h"

namespace qrytide::tunnel {

using platform::Error;
using platform::Status;
using platform::Task;

// --- probe bookkeeping ---

keepAliveProbeState::Next keepAliveProbeState::next(Time tick) {
  if (outstandingID_ != 0) {
    ++missed_;
    if (missed_ >= kMaxMissedProbes) return Next{0, true};
  }
  outstandingID_ = newConnID();
  sentAt_ = tick;
  return Next{outstandingID_, false};
}

std::pair<std::chrono::nanoseconds, bool> keepAliveProbeState::response(std::uint64_t id, Time arrival) {
  if (id == 0 || id != outstandingID_) return {std::chrono::nanoseconds::zero(), false};
  auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - sentAt_);
  outstandingID_ = 0;
  sentAt_ = {};
  missed_ = 0;
  return {latency, true};
}

// --- the prober ---

Task<void> ConnPool::monitorKeepAlive(platform::StreamPtr channel, MutexConnPtr writer,
                                      std::shared_ptr<keepAliveProbeState> probes, platform::CancelToken stop,
                                      std::shared_ptr<platform::Event> finished) {
  platform::Clock& clock = *options_.clock;
  std::vector<std::byte> buf(kFixedFrameSize);
  auto tick = clock.now();
  for (;;) {
    tick += options_.keepAlivePeriod;
    Status woke = co_await clock.sleepUntil(tick, stop);
    if (!woke) break;
    auto next = probes->next(clock.now());
    if (next.giveUp) {
      (void)channel->close();
      break;
    }
    frame probe;
    probe.sparse = getSparse();
    probe.option = kOptionProbe;
    probe.connID = next.id;
    std::fill(buf.begin(), buf.end(), std::byte{0});
    auto encoded = probe.bytes(std::span<std::byte>(buf));
    bool sent = encoded.has_value();
    if (sent) {
      Written w = co_await writer->writeControl(*encoded, kControlFrameLimit);
      sent = w.status.has_value();
    }
    if (!sent) {
      (void)channel->close();
      break;
    }
  }
  finished->set();
}

// --- the read loop ---

namespace {
// One trip through the loop before the next read of the channel, so that
// the tasks of streams that were handed frames deliver them first. A task
// that empties its queue has its stream's next frames written straight from
// the read-ahead buffer again; without the trip a read that finds its bytes
// at once keeps the read loop going, and every frame of such a stream is
// copied into its queue.
Task<void> letTasksRun() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Before a fill of the read-ahead buffer. A pending run whose bytes all lie
// in the buffer as it is may wait for the frames the fill brings (the fill
// keeps those bytes where they are, and the run goes out before any wait for
// the channel): a stream's frames that a read cuts in two then still go to
// its client in one write. Tasks handed frames run first, after the run.
Task<void> beforeFill(inboundDispatcher& dispatcher, ReadAhead& in) {
  const bool queued = dispatcher.takeQueued();
  if (queued || !dispatcher.runWithin(in.generation())) dispatcher.flushRun();
  in.keepConsumed(dispatcher.runWithin(in.generation()));
  if (queued) co_await letTasksRun();
}
}  // namespace

Task<void> ConnPool::relay(platform::StreamPtr channel, MutexConnPtr writer, std::shared_ptr<ConnMetric> metric,
                           bool keepAlive, GenerationPtr generation) {
  std::vector<std::byte> buf(kFixedFrameSize);
  ReadAhead in(*channel);
  auto dispatcher = std::make_shared<inboundDispatcher>(shared_from_this(), channel, writer, generation);
  auto probes = std::make_shared<keepAliveProbeState>();

  std::optional<platform::CancelSource> stopProber;
  std::shared_ptr<platform::Event> proberDone;
  if (keepAlive) {
    stopProber.emplace();
    proberDone = std::make_shared<platform::Event>();
    platform::spawn(writer->get_executor(),
                    monitorKeepAlive(channel, writer, probes, stopProber->token(), proberDone),
                    "tunnel keep-alive");
    // The prober ends only with its channel (it gave up on it, could not
    // write to it, or the read loop ended): every stream of the channel is
    // stopped then, which also frees a read loop that one stream's flow
    // control holds, so the channel leaves the pool.
    platform::spawn(
        writer->get_executor(),
        [](std::shared_ptr<platform::Event> proberEnded, std::shared_ptr<inboundDispatcher> d) -> Task<void> {
          (void)co_await proberEnded->wait();
          d->endChannel();
        }(proberDone, dispatcher),
        "tunnel channel end");
  }

  co_await readFrames(*channel, in, *writer, metric, buf, *dispatcher, *probes);

  if (stopProber) {
    stopProber->cancel();
    (void)co_await proberDone->wait();
  }
  metric->Close();
  co_await cleanupChannel(writer);
  dispatcher->abortAll();
}

Task<void> ConnPool::readFrames(platform::Stream& channel, ReadAhead& in, MutexConn& writer,
                                const std::shared_ptr<ConnMetric>& metric, std::span<std::byte> buf,
                                inboundDispatcher& dispatcher, keepAliveProbeState& probes) {
  auto closeWith = [&](std::string line) {
    dispatcher.flushRun();
    platform::stdLog(line);
    (void)channel.close();
  };
  // One frame per round, all in this one coroutine. Every frame is decoded
  // where it lies in the read-ahead buffer; a fill of the buffer may move the
  // bytes there, so the pending run goes out first.
  in.beforeWait([&dispatcher] { dispatcher.flushRun(); });
  while (!IsStopped()) {
    if (in.buffered() < kHeaderSize) {
      co_await beforeFill(dispatcher, in);
      Status head = co_await connRelayFill(in, 0, kHeaderSize, options_.headerIdleWindows, options_.readWindow,
                                           nullptr);
      if (!head) {
        // An idle channel is never closed here: only a cut-off header is.
        if (head.error().is(MaxSuccessiveTimeoutsError())) continue;
        co_return closeWith(fmt::format("error: closing connection in connpool: {}", head.error().message()));
      }
    }
    frame f;
    if (auto st = f.read_header(in.peek(kHeaderSize)); !st)
      co_return closeWith(fmt::format("error reading frame header: {}", st.error().message()));
    if (auto st = f.validateProtocol(); !st)
      co_return closeWith(fmt::format("error: invalid frame semantics in connpool: {}", st.error().message()));
    if (auto st = f.validateConnPoolFrameLayout(); !st)
      co_return closeWith(fmt::format("error: invalid frame layout in connpool: {}", st.error().message()));
    const std::size_t payload = std::size_t{f.headerLen} + f.dataLen;
    if (payload > kMaxPayload)
      co_return closeWith(
          fmt::format("error: invalid frame lengths in connpool: header={} data={}", f.headerLen, f.dataLen));

    const std::size_t body = f.sparse == kSparseCompact ? payload : kMaxPayload;
    if (in.buffered() < kHeaderSize + body) {
      co_await beforeFill(dispatcher, in);
      Status got = co_await connRelayFill(in, kHeaderSize, body, options_.bodyIdleWindows, options_.readWindow,
                                          metric.get());
      if (!got)
        co_return closeWith(fmt::format("error: closing connection in connpool: {}", got.error().message()));
    }
    std::span<const std::byte> whole = in.peek(kHeaderSize + body);
    in.consume(whole.size());
    if (auto st = f.attachPayloads(whole); !st)
      co_return closeWith(fmt::format("error decoding frame: {}", st.error().message()));
    if (f.option == kOptionData) metric->SaveBandwidth(f.dataLen);
    // Data frames of one stream that lie whole in the read-ahead buffer go to
    // its client together, straight from the buffer; any other frame waits
    // until they are out.
    if (dispatcher.gather(f, in.generation())) continue;
    dispatcher.flushRun();

    switch (f.option) {
      case kOptionData:
      case kOptionClose:
        if (!dispatcher.offer(f, metric)) co_await dispatcher.dispatch(f, metric);
        break;
      case kOptionProbe: {
        frame reply = f;
        reply.option = kOptionProbeReply;
        reply.headerLen = 0;
        reply.dataLen = 0;
        reply.headerPayload = {};
        reply.dataPayload = {};
        std::fill(buf.begin(), buf.end(), std::byte{0});
        auto encoded = reply.bytes(buf);
        if (encoded) {
          Written w = co_await writer.writeControl(*encoded, kControlFrameLimit);
          if (!w.status) {
            (void)channel.close();
            co_return;
          }
        }
        break;
      }
      case kOptionProbeReply: {
        auto [latency, matched] = probes.response(f.connID, options_.clock->now());
        if (matched) {
          platform::stdLog(fmt::format("latency for keep-alive: {}", platform::Duration(latency).string()));
          metric->SaveLatency(latency);
        }
        break;
      }
      case kOptionFeatures: {
        tunFeatures features;
        if (unmarshal(&features, f.dataPayload) && features.Sparse == 1) setSparse(kSparseCompact);
        break;
      }
      case kOptionStreamFailed:
        if (ConnPtr stream = getRelay(f.connID)) {
          stream->setConnectionError();
          co_await closeConn(stream);
        }
        break;
      default:
        break;  // options 1 to 4 carry nothing for us
    }
  }
  dispatcher.flushRun();
}

Task<void> ConnPool::cleanupChannel(const MutexConnPtr& writer) {
  std::erase_if(conns_, [&](const connMutexPair& p) { return p.writer == writer; });
  std::vector<ConnPtr> streams;
  if (auto inner = channelRelays_.find(writer.get()); inner != channelRelays_.end()) {
    for (auto& [id, stream] : inner->second) {
      if (auto it = relayConns_.find(id); it != relayConns_.end() && it->second == stream) {
        relayConns_.erase(it);
        streams.push_back(stream);
      }
    }
    channelRelays_.erase(inner);
  }
  (void)co_await writer->Close();
  for (auto& s : streams) (void)s->closeWithoutFrame();
}

}  // namespace qrytide::tunnel
