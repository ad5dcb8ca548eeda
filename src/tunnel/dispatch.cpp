#include "tunnel/dispatch.h"

#include <algorithm>

#include "platform/deadline.h"

namespace qrytide::tunnel {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;
using platform::fail;
using platform::ok;

namespace {
// A data frame's payload in a buffer of its own (a reused one when large): the
// frame's bytes belong to the read-ahead buffer and are gone after this round.
std::vector<std::byte> payloadOf(const frame& f) {
  std::vector<std::byte> data = takePayloadBuffer(f.dataLen);
  data.assign(f.dataPayload.begin(), f.dataPayload.begin() + f.dataLen);
  return data;
}
}  // namespace

inboundDispatcher::inboundDispatcher(ConnPoolPtr pool, platform::StreamPtr physical, MutexConnPtr writer,
                                     ConnPool::GenerationPtr generation)
    : pool_(std::move(pool)),
      physical_(std::move(physical)),
      writer_(std::move(writer)),
      generation_(std::move(generation)),
      clock_(*pool_->options().clock),
      stallLimit_(pool_->options().streamStallLimit),
      channelEnd_(generation_->ctx.token()) {}

const inboundDispatcher::StatePtr& inboundDispatcher::stateFor(const frame& f,
                                                               const std::shared_ptr<ConnMetric>& metric) {
  static const StatePtr none;
  if (auto it = states_.find(f.connID); it != states_.end()) return it->second;
  if (terminal_.contains(f.connID)) return none;
  ConnPtr registered = pool_->getRelay(f.connID);
  if (!registered && f.option == kOptionClose) return none;
  ConnPtr conn = registered;
  if (!conn) {
    conn = std::make_shared<Conn>(ConnSetup{.ip = f.ip,
                                            .address = f.address,
                                            .sparse = pool_->getSparse(),
                                            .connID = f.connID,
                                            .flowID = f.flowID,
                                            .relay = writer_,
                                            .metric = metric,
                                            .client = nullptr});
  }
  auto st = std::make_shared<inboundState>(std::move(conn), channelEnd_.token());
  st->resolved = registered != nullptr;
  states_.emplace(f.connID, st);
  generation_->wg.spawn(writer_->get_executor(), run(shared_from_this(), st), "tunnel stream");
  // Looked up again: the task may have run, and ended, already.
  auto it = states_.find(f.connID);
  return it != states_.end() ? it->second : none;
}

std::function<void()> inboundDispatcher::permitRelease(const StatePtr& st) {
  return [weak = std::weak_ptr<inboundState>(st)] {
    if (auto s = weak.lock()) s->permits.release();
  };
}

void inboundDispatcher::enqueue(const StatePtr& sp, const frame& f, bool permit) {
  inboundState& st = *sp;
  if (st.aborted || st.terminalQueued) {
    if (permit) st.permits.release();
    return;
  }
  // A resolved stream that reads for itself, whose task has nothing in hand
  // or queued, takes the payload straight into its read queue: same order,
  // one hand-over fewer.
  if (permit && st.idle && st.resolved && st.queue.size() == 0 && st.conn->readsItself()) {
    st.conn->queueForRead(Conn::Inbound{payloadOf(f), permitRelease(sp)});
    return;
  }
  inboundFrame queued{.option = f.option, .permit = permit};
  if (f.option == kOptionData) {
    queued.data = payloadOf(f);
    queued_ = true;
  }
  if (f.option == kOptionClose) st.terminalQueued = true;
  // 64 data frames and one close frame at most: there is always room. A task
  // waiting for a frame has it in hand from here on.
  st.queue.tryPush(std::move(queued));
  st.idle = false;
}

bool inboundDispatcher::gather(const frame& f, std::uint64_t generation) {
  if (f.option != kOptionData || f.dataLen == 0) return false;
  auto it = states_.find(f.connID);
  if (it == states_.end()) return false;
  const StatePtr& st = it->second;
  // A run is as long as the read-ahead buffer holds frames of its stream in
  // a row, up to one frame per permit: it goes out before its next frame
  // would find the permits below too few.
  if (runState_ && (runState_ != st || runPayloads_.size() >= kStreamPermits)) flushRun();
  // What the client does not take goes to the queue with a permit per frame,
  // so a run never holds more frames than the stream has permits left.
  if (st->aborted || st->terminalQueued || !st->resolved || !st->idle || st->queue.size() != 0 ||
      !st->conn->deliversToClient() || st->permits.available() <= runPayloads_.size())
    return false;
  if (!runState_) runGeneration_ = generation;
  runState_ = st;
  runPayloads_.emplace_back(f.dataPayload.data(), f.dataLen);
  return true;
}

void inboundDispatcher::flushRun() {
  if (!runState_) return;
  StatePtr st = std::exchange(runState_, nullptr);
  Result<std::size_t> took = st->conn->writeToClientNow(runPayloads_);
  if (!took) {
    runPayloads_.clear();
    abort(st, kOptionClose);
    return;
  }
  std::size_t skip = *took;
  for (const auto& p : runPayloads_) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    frame rest;
    rest.option = kOptionData;
    rest.dataPayload = std::span(static_cast<const std::byte*>(p.data()) + skip, p.size() - skip);
    rest.dataLen = static_cast<std::uint32_t>(rest.dataPayload.size());
    skip = 0;
    // gather left a permit for every frame of the run.
    if (!st->permits.tryAcquire()) {
      abort(st, kOptionClose);
      break;
    }
    tookPermit(*st);
    enqueue(st, rest, true);
  }
  runPayloads_.clear();
}

void inboundDispatcher::releasePermit(inboundState& st, inboundFrame& f) {
  if (std::exchange(f.permit, false)) st.permits.release();
}

bool inboundDispatcher::offer(const frame& f, const std::shared_ptr<ConnMetric>& metric) {
  const StatePtr& st = stateFor(f, metric);
  if (!st) return true;
  const bool data = f.option == kOptionData;
  if (data && (st->aborted || st->terminalQueued)) return true;
  if (data && !st->permits.tryAcquire()) return false;
  if (data) tookPermit(*st);
  enqueue(st, f, data);
  return true;
}

void inboundDispatcher::tookPermit(inboundState& st) {
  if (stallLimit_ > std::chrono::nanoseconds::zero() && st.permits.available() == 0) st.fullSince = clock_.now();
}

Task<Status> inboundDispatcher::waitForPermit(StatePtr st) {
  if (stallLimit_ <= std::chrono::nanoseconds::zero()) co_return co_await st->permits.acquire(st->stop.token());
  auto acquire = [](StatePtr s) -> Task<Status> { co_return co_await s->permits.acquire(s->stop.token()); };
  co_return co_await platform::withDeadline(acquire(st), st->fullSince + stallLimit_, clock_);
}

Task<void> inboundDispatcher::dispatch(const frame& f, const std::shared_ptr<ConnMetric>& metric) {
  if (offer(f, metric)) co_return;
  // Out of permits: this holds the channel's read loop, so no other frame is
  // read meanwhile.
  StatePtr st = states_.at(f.connID);
  Status got = co_await waitForPermit(st);
  if (!got) {
    // Stalled for the limit: the stream goes, so that the streams behind it
    // on the channel are read again; its frame is dropped.
    if (got.error().is(platform::TimeoutError())) abort(st, kOptionClose);
    co_return;
  }
  tookPermit(*st);
  enqueue(st, f, true);
}

Task<void> inboundDispatcher::run(std::shared_ptr<inboundDispatcher> self, StatePtr st) {
  // A frame taken from the queue behind a batch of data frames.
  std::optional<inboundFrame> pending;
  for (;;) {
    // A frame already queued is taken without a round trip through the loop.
    std::optional<inboundFrame> ready = std::exchange(pending, std::nullopt);
    if (!ready && !st->stop.canceled()) ready = st->queue.tryPop();
    if (!ready) {
      st->idle = true;
      auto next = co_await st->queue.pop(st->stop.token());
      st->idle = false;
      if (!next) {
        // Stopped by the channel's end or the generation's, not by the stream
        // itself: closed without frames.
        if (!st->stopOnce) self->abort(st, 0);
        break;
      }
      ready.emplace(std::move(*next));
    }
    inboundFrame f = std::move(*ready);
    if (f.option == kOptionData) {
      if (!st->resolved) {
        Status resolved = co_await self->resolve(st);
        if (!resolved) {
          releasePermit(*st, f);
          self->abort(st, kOptionStreamFailed);
          break;
        }
        st->resolved = true;
        if (!self->pool_->addRelay(st->conn, self->writer_)) {
          releasePermit(*st, f);
          self->abort(st, 0);
          break;
        }
      }
      // Data frames queued behind this one are delivered with it, in order,
      // so an attached client gets them in one write: as many as a stream
      // may have queued, the most a run of the read loop hands over at once.
      std::vector<Conn::Inbound> batch;
      // The stream runs each release once, when the payload is read or dropped.
      auto add = [&batch, &st](inboundFrame& g) {
        g.permit = false;
        batch.push_back(Conn::Inbound{std::move(g.data), permitRelease(st)});
      };
      add(f);
      while (batch.size() < kStreamPermits && !st->stop.canceled()) {
        auto more = st->queue.tryPop();
        if (!more) break;
        if (more->option != kOptionData) {
          pending = std::move(more);
          break;
        }
        add(*more);
      }
      Written w = co_await st->conn->putInboundData(std::move(batch));
      if (!w.status) {
        self->abort(st, kOptionClose);
        break;
      }
    } else if (f.option == kOptionClose) {
      if (!std::exchange(st->stopOnce, true)) {
        self->stopAndDiscard(*st);
        st->conn->markReadError(platform::EofError());
        co_await self->pool_->closeConn(st->conn);
      }
      break;
    }
  }
  self->removeState(st);
}

Task<Status> inboundDispatcher::resolve(const StatePtr& st) {
  if (!pool_->resolutionSemaphore().tryAcquire()) co_return fail(ResolverLimitError());
  struct Outcome {
    std::optional<Status> result;
    platform::Event ready;
    bool waiting = true;
  };
  auto outcome = std::make_shared<Outcome>();
  // Not counted in the generation: Release does not wait for a resolver.
  platform::spawn(
      writer_->get_executor(),
      [](ConnPoolPtr pool, ConnPtr conn, std::shared_ptr<Outcome> out) -> Task<void> {
        Status r = co_await pool->resolver()->Resolve(conn->FlowID(), conn);
        pool->resolutionSemaphore().release();
        if (!out->waiting) {
          (void)conn->closeWithoutFrame();
          co_return;
        }
        out->result = std::move(r);
        out->ready.set();
      }(pool_, st->conn, outcome),
      "tunnel resolve");
  Status got = co_await outcome->ready.wait(st->stop.token());
  if (!got || !outcome->result) {
    outcome->waiting = false;
    co_return fail(platform::CanceledError());
  }
  co_return std::move(*outcome->result);
}

void inboundDispatcher::stopAndDiscard(inboundState& st) {
  st.aborted = true;
  st.stop.cancel();
  while (auto f = st.queue.tryPop()) releasePermit(st, *f);
}

void inboundDispatcher::abort(const StatePtr& st, std::uint16_t option) {
  if (std::exchange(st->stopOnce, true)) return;
  stopAndDiscard(*st);
  pool_->detachRelay(st->conn);
  (void)st->conn->closeWithoutFrame();
  if (option != 0 && !channelEnd_.canceled()) sendControl(option, st->conn->ConnID(), st->conn->FlowID());
}

void inboundDispatcher::sendControl(std::uint16_t option, std::uint64_t connID, std::uint64_t flowID) {
  frame f;
  f.sparse = pool_->getSparse();
  f.option = option;
  f.connID = connID;
  f.flowID = flowID;
  generation_->wg.spawn(
      writer_->get_executor(),
      [](frame f, MutexConnPtr writer, platform::StreamPtr physical,
         std::shared_ptr<inboundDispatcher> self) -> Task<void> {
        std::vector<std::byte> buf(kFixedFrameSize);
        auto encoded = f.bytes(std::span<std::byte>(buf));
        bool sent = encoded.has_value();
        if (sent) {
          Written w = co_await writer->writeControl(*encoded, kControlFrameLimit);
          sent = w.status.has_value();
        }
        // A channel that cannot carry the frame is ended.
        if (!sent) {
          (void)physical->close();
          self->endChannel();
        }
      }(f, writer_, physical_, shared_from_this()),
      "tunnel control frame");
}

void inboundDispatcher::removeState(const StatePtr& st) {
  auto it = states_.find(st->conn->ConnID());
  if (it == states_.end() || it->second != st) return;
  states_.erase(it);
  if (!terminal_.insert(st->conn->ConnID()).second) return;
  terminalOrder_.push_back(st->conn->ConnID());
  if (terminalOrder_.size() > kTerminalIDs) {
    terminal_.erase(terminalOrder_.front());
    terminalOrder_.pop_front();
  }
}

void inboundDispatcher::abortAll() {
  std::vector<StatePtr> all;
  all.reserve(states_.size());
  for (auto& [id, st] : states_) all.push_back(st);
  for (auto& st : all) abort(st, 0);
}

}  // namespace qrytide::tunnel
