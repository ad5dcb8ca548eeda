/*
 * Admits channels to a pool, opens outbound streams on them and shuts everything down again. Pool
 * writes the capabilities, lists the channel in conns_ and runs relay on it; Relay picks a listed
 * channel and registers a stream in two maps, by ID and by channel. A generation ties this
 * together: admissions and Relay calls raise its task count, and Release marks it stopped, closes
 * what it finds and waits for the count to fall to zero before Init can install the next. State is
 * checked again after an await, since Release or Init may have run meanwhile.
 */
#include "tunnel/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qrytide::tunnel {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;
using platform::fail;
using platform::ok;

const Error& PoolStoppedError() {
  static const Error e = Error::sentinel("connection pool is stopped");
  return e;
}
const Error& NoChannelsError() {
  static const Error e = Error::sentinel("no data channel relays available");
  return e;
}
const Error& ResolverLimitError() {
  static const Error e = Error::sentinel("concurrent resolver limit reached");
  return e;
}

Result<std::string> addressString(const platform::Stream* conn, std::string_view label) {
  if (!conn) return fail(fmt::format("{} address is nil", label));
  std::string text = conn->localAddress();
  if (text.empty()) return fail(fmt::format("{} address is empty", label));
  return text;
}

namespace {
// The remote side's text, checked like addressString.
Result<std::string> remoteString(const platform::Stream* conn, std::string_view label) {
  if (!conn) return fail(fmt::format("{} address is nil", label));
  std::string text = conn->remoteAddress();
  if (text.empty()) return fail(fmt::format("{} address is empty", label));
  return text;
}

ConnMetric::Time wallNow() { return std::chrono::system_clock::now(); }

// The list without its oldest closed records beyond kMaxClosedMetrics: a pool
// that serves many reconnects would otherwise keep one record per channel it
// ever admitted.
std::vector<std::shared_ptr<ConnMetric>> withoutOldClosed(std::vector<std::shared_ptr<ConnMetric>> list) {
  std::size_t closed = static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& m) { return m->IsClosed(); }));
  if (closed <= kMaxClosedMetrics) return list;
  // With 70 closed records and a limit of 64, the first 6 closed ones go; open ones are kept
  // wherever they stand.
  std::size_t drop = closed - kMaxClosedMetrics;
  std::vector<std::shared_ptr<ConnMetric>> kept;
  kept.reserve(list.size() - drop);
  for (auto& m : list) {
    // The list is in admission order, so oldest means admitted first, not closed first.
    if (drop > 0 && m->IsClosed()) {
      --drop;
      continue;
    }
    kept.push_back(std::move(m));
  }
  return kept;
}
}  // namespace

ConnPool::ConnPool(std::shared_ptr<Resolver> resolver, PoolOptions options)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<NullResolver>()), options_(options) {
  installGeneration();
}

ConnPool::~ConnPool() = default;

// Trims a copy. metrics_ itself is trimmed only when a channel is admitted, and more channels may
// have closed since then.
std::vector<std::shared_ptr<ConnMetric>> ConnPool::Metrics() const { return withoutOldClosed(metrics_); }

ConnPoolPtr NewConnPool(std::shared_ptr<Resolver> resolver, PoolOptions options) {
  return std::make_shared<ConnPool>(std::move(resolver), options);
}

// Makes a new object instead of resetting the old one, so a task that still holds the old pointer
// can tell that its generation is over.
void ConnPool::installGeneration() {
  generation_ = std::make_shared<Generation>();
  stopped_ = false;
}

Task<void> ConnPool::Init() {
  for (;;) {
    if (!generation_) {
      installGeneration();
      co_return;
    }
    if (!generation_->stopped) co_return;
    GenerationPtr stopping = generation_;
    (void)co_await stopping->done.wait();
    // Several Init calls may wait for the same Release. The first to wake installs the generation;
    // the others see a different pointer and go round to check that one.
    if (generation_ == stopping) {
      installGeneration();
      co_return;
    }
  }
}

Result<ConnPool::GenerationPtr> ConnPool::beginAdmission() {
  if (stopped_ || !generation_ || generation_->stopped) return fail(PoolStoppedError());
  // On success the caller owes one wg.done(); without it Release would wait for ever.
  generation_->wg.add();
  return generation_;
}

Task<void> ConnPool::Pool(platform::StreamPtr channel, bool async, bool keepAlive) {
  if (!channel) co_return;
  auto mu = std::make_shared<platform::Mutex>();
  MutexConnPtr writer = NewMutexConn(channel, mu);
  // A peer that stops reading is dropped when the prober would give up on it.
  writer->watchStalls(*options_.clock, options_.keepAlivePeriod * (kMaxMissedProbes + 1));
  if (stopped_ || !generation_ || generation_->stopped) {
    (void)co_await writer->Close();
    co_return;
  }
  GenerationPtr gen = generation_;
  // Listed and counted before the first write, so that a Release during the write can close this
  // writer and waits for this call to finish.
  gen->pending.insert(writer);
  gen->wg.add();

  bool written = false;
  frame capabilities = capabilitiesFrame();
  // The frame holds only a view of this array, which must therefore live until bytes() has copied
  // it.
  const std::byte declined[1] = {std::byte{0}};
  if (!options_.announceCompact) capabilities.dataPayload = declined;
  auto caps = capabilities.bytes();
  if (!caps) {
    platform::stdLog(fmt::format("error writing pool capabilities: {}", caps.error().message()));
  } else {
    Written w = co_await writer->writeControl(*caps, std::chrono::nanoseconds::zero());
    if (!w.status) {
      platform::stdLog(fmt::format("error writing pool capabilities: {}", w.status.error().message()));
    } else {
      written = true;
    }
  }
  auto local = addressString(channel.get(), "pool local");

  gen->pending.erase(writer);
  // The write may have suspended across a Release, or a Release and an Init; the pointer
  // comparison catches the second case. Nothing suspends between this check and the push into
  // conns_, so the answer still holds there.
  const bool admitted = written && gen == generation_ && !gen->stopped;
  std::shared_ptr<ConnMetric> metric;
  if (admitted) {
    // A missing local address does not refuse the channel; its record just carries an empty one.
    metric = std::make_shared<ConnMetric>(local ? *local : std::string(), wallNow());
    metrics_ = withoutOldClosed(std::move(metrics_));
    metrics_.push_back(metric);
    conns_.push_back(connMutexPair{channel, mu, writer, metric});
  }
  if (!admitted) {
    if (written) (void)co_await writer->Close();
    gen->wg.done();
    co_return;
  }
  if (async) {
    // The task holds the pool alive and takes over the generation's count, giving it back only
    // when relay has cleaned up.
    auto self = shared_from_this();
    platform::spawn(
        writer->get_executor(),
        [](ConnPoolPtr self, platform::StreamPtr channel, MutexConnPtr writer, std::shared_ptr<ConnMetric> metric,
           bool keepAlive, GenerationPtr gen) -> Task<void> {
          co_await self->relay(channel, writer, metric, keepAlive, gen);
          gen->wg.done();
        }(std::move(self), channel, writer, metric, keepAlive, gen),
        "tunnel channel read loop");
    co_return;
  }
  co_await relay(channel, writer, metric, keepAlive, gen);
  gen->wg.done();
}

Result<ConnPool::Picked> ConnPool::takePhysical() {
  if (stopped_) return fail(PoolStoppedError());
  if (conns_.empty()) return fail(NoChannelsError());
  // Wraps the round robin, and also recovers when channels have left the list: with three channels
  // the picks are 0, 1, 2, then index 3 becomes 0.
  if (connIdx_ >= conns_.size()) connIdx_ = 0;
  connMutexPair& pair = conns_[connIdx_++];
  if (!pair.writer) pair.writer = NewMutexConn(pair.conn, pair.mutex);
  return Picked{pair.writer, pair.metric};
}

Result<ConnPtr> ConnPool::Relay(std::uint64_t flowID, platform::StreamPtr client) {
  if (!client) return fail("relay client is nil");
  auto failed = [&](Error e) -> Result<ConnPtr> {
    (void)client->close();
    return fail(std::move(e));
  };
  auto gen = beginAdmission();
  if (!gen) return failed(gen.error());
  // Gives the count back on every return below, success included. It is set up after the admission
  // check because a refused call was never counted.
  struct Counted {
    GenerationPtr g;
    ~Counted() { g->wg.done(); }
  } counted{*gen};

  auto picked = takePhysical();
  if (!picked) return failed(picked.error());
  if (auto a = remoteString(client.get(), "client remote"); !a) return failed(a.error());
  if (auto a = addressString(picked->writer.get(), "relay local"); !a) return failed(a.error());
  auto stream = std::make_shared<Conn>(ConnSetup{.sparse = sparse_,
                                                 .connID = newConnID(),
                                                 .flowID = flowID,
                                                 .relay = picked->writer,
                                                 .metric = picked->metric,
                                                 .client = client});
  if (!addRelay(stream, picked->writer)) return failed(Error("selected data channel is no longer active"));
  return stream;
}

bool ConnPool::addRelay(const ConnPtr& stream, const MutexConnPtr& writer) {
  if (!stream || !writer) return false;
  if (stopped_) return false;
  // A channel's clean-up takes it out of conns_ and collects its streams once; a stream added
  // after that would miss the clean-up, so an unlisted writer is refused.
  if (std::none_of(conns_.begin(), conns_.end(), [&](const connMutexPair& p) { return p.writer == writer; }))
    return false;
  stream->channel = writer.get();
  // Both maps must hold the same stream: this one serves lookups by ID, the other finds all
  // streams of a channel that ends.
  relayConns_[stream->ConnID()] = stream;
  channelRelays_[writer.get()][stream->ConnID()] = stream;
  return true;
}

ConnPtr ConnPool::getRelay(std::uint64_t connID) const {
  auto it = relayConns_.find(connID);
  return it == relayConns_.end() ? nullptr : it->second;
}

void ConnPool::unregister(const ConnPtr& stream) {
  const std::uint64_t id = stream->ConnID();
  // The pointer is compared as well as the ID, so that a late call for an old stream cannot remove
  // another one registered under the same ID.
  if (auto it = relayConns_.find(id); it != relayConns_.end() && it->second == stream) relayConns_.erase(it);
  if (!stream->channel) return;
  auto inner = channelRelays_.find(stream->channel);
  if (inner == channelRelays_.end()) return;
  if (auto it = inner->second.find(id); it != inner->second.end() && it->second == stream) inner->second.erase(it);
  if (inner->second.empty()) channelRelays_.erase(inner);
}

void ConnPool::detachRelay(const ConnPtr& stream) {
  if (stream) unregister(stream);
}

Task<void> ConnPool::closeConn(ConnPtr stream) {
  if (!stream) co_return;
  // Unregistered before the await, so that getRelay no longer finds the stream while it closes.
  unregister(stream);
  (void)co_await stream->Close();
}

Task<void> ConnPool::Release() {
  if (!generation_) installGeneration();
  GenerationPtr gen = generation_;
  // A second caller does not repeat the shutdown but waits until the first has finished it.
  if (gen->stopped) {
    (void)co_await gen->done.wait();
    co_return;
  }
  // The flags are set before the first await, so no new channel or stream gets in while the rest
  // is being closed.
  gen->stopped = true;
  gen->ctx.cancel();
  stopped_ = true;

  // The lists are moved out because read loops change the pool's own lists in their clean-up while
  // this coroutine is suspended.
  std::vector<connMutexPair> conns = std::move(conns_);
  conns_.clear();
  // A copy, since Pool erases its writer from the set when it resumes.
  std::vector<MutexConnPtr> pending(gen->pending.begin(), gen->pending.end());
  auto streams = std::move(relayConns_);
  relayConns_.clear();
  channelRelays_.clear();

  for (auto& w : pending) (void)w->close();
  for (auto& c : conns) {
    if (c.writer) {
      (void)co_await c.writer->Close();
    } else {
      (void)c.conn->close();
    }
  }
  (void)co_await gen->wg.wait();
  // Closed after the wait, when the generation's counted tasks can no longer be using them.
  for (auto& [id, stream] : streams) (void)co_await stream->Close();
  // Wakes waiting Init and Release calls. The stopped generation stays in place until an Init
  // replaces it.
  gen->done.set();
}

}  // namespace qrytide::tunnel
