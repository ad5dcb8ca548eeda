#include "tunnel/relay_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <boost/asio/detached.hpp>

#include "tunnel/conn.h"
#include "tunnel/metric.h"

namespace qrytide::tunnel {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;
using platform::fail;
using platform::ok;
namespace asio = boost::asio;

const Error& ShortWriteError() {
  static const Error e = Error::sentinel("short write");
  return e;
}

const Error& MaxSuccessiveTimeoutsError() {
  static const Error e = Error::sentinel("max successive timesout reached");
  return e;
}

namespace {

// What the two copy directions of one relay share.
struct RelayState {
  RelayState(asio::any_io_executor ex, StreamPtr a, StreamPtr b)
      : a(std::move(a)), b(std::move(b)), allDone(ex, asio::steady_timer::time_point::max()) {}
  StreamPtr a, b;
  bool failed = false;  // a direction failed and both sides were closed
  int running = 2;
  asio::steady_timer allDone;  // cancelled when the last direction ends

  void closeBoth() {
    (void)a->close();
    (void)b->close();
  }
};

// How a copy ends when its source does: EOF half-closes the destination
// (closes it when it cannot half-close); any other error is the result.
Status endOfSource(const Error& e, platform::Stream& dst) {
  if (e.is(ErrorKind::eof)) return dst.canCloseWrite() ? dst.closeWrite() : dst.close();
  return fail(e);
}

// Source into a tunnel stream, read straight into the payload areas of the
// stream's frames. Sized as copyDirection's buffer: one frame, kRelayFramesMax
// frames while reads fill it.
Task<Status> copyIntoFrames(platform::Stream& src, Conn& dst) {
  constexpr std::size_t kRelayFramesMax = kRelayBufferMax / kRelayBufferSize;
  FrameBatch batch(1);
  for (;;) {
    auto r = co_await src.readScatter(batch.payloads());
    if (!r) co_return endOfSource(r.error(), dst);
    if (*r == 0) continue;
    Written w = co_await dst.WriteFrames(batch, *r);
    if (!w.status) co_return w.status;
    if (*r == batch.capacity() && batch.frames() < kRelayFramesMax) {
      batch = FrameBatch(kRelayFramesMax);
    } else if (*r <= kRelayBufferSize && batch.frames() > 1) {
      batch = FrameBatch(1);
    }
  }
}

Task<Status> copyDirection(platform::Stream& src, platform::Stream& dst) {
  if (auto* stream = dynamic_cast<Conn*>(&dst); stream && src.canReadScatter()) {
    co_return co_await copyIntoFrames(src, *stream);
  }
  // Not zeroed: only the bytes a read brings are ever used.
  std::unique_ptr<std::byte[]> storage;
  std::span<std::byte> buf;
  auto resize = [&](std::size_t size) {
    storage = std::make_unique_for_overwrite<std::byte[]>(size);
    buf = std::span(storage.get(), size);
  };
  resize(kRelayBufferSize);
  for (;;) {
    auto r = co_await src.read(buf);
    if (!r) co_return endOfSource(r.error(), dst);
    if (*r == 0) continue;
    Written w = co_await writeFull(dst, buf.first(*r));
    if (!w.status) co_return w.status;
    if (*r == buf.size() && buf.size() < kRelayBufferMax) {
      resize(kRelayBufferMax);
    } else if (*r <= kRelayBufferSize && buf.size() > kRelayBufferSize) {
      resize(kRelayBufferSize);
    }
  }
}

Task<void> runDirection(std::shared_ptr<RelayState> st, bool forward) {
  platform::Stream& src = forward ? *st->a : *st->b;
  platform::Stream& dst = forward ? *st->b : *st->a;
  Status result = co_await copyDirection(src, dst);
  // Closing both at the first failure ends the other direction's read or
  // write, so the relay always finishes.
  if (!result && !st->failed) {
    st->failed = true;
    st->closeBoth();
  }
  if (--st->running == 0) st->allDone.cancel();
}

}  // namespace

Task<void> RelayConnEx(StreamPtr a, StreamPtr b, bool closeBoth) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(ex, std::move(a), std::move(b));
  asio::co_spawn(ex, runDirection(st, true), asio::detached);
  asio::co_spawn(ex, runDirection(st, false), asio::detached);
  while (st->running > 0) {
    co_await st->allDone.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (closeBoth && !st->failed) st->closeBoth();
}

Task<void> RelayConn(StreamPtr a, StreamPtr b) { return RelayConnEx(std::move(a), std::move(b), true); }

Task<Written> writeFull(platform::Stream& w, std::span<const std::byte> data, const std::function<void()>& progressed) {
  Written out;
  while (out.n < data.size()) {
    std::size_t remaining = data.size() - out.n;
    auto [k, st] = co_await w.writeSome(data.subspan(out.n));
    if (k > remaining) {
      out.status = fail(fmt::format("invalid write count {}", k));
      co_return out;
    }
    out.n += k;
    if (k > 0 && progressed) progressed();
    if (!st) {
      out.status = std::move(st);
      co_return out;
    }
    if (k == 0) {
      out.status = fail(ShortWriteError());
      co_return out;
    }
  }
  co_return out;
}

Task<Written> writeFullConn(platform::Stream& c, std::span<const std::byte> data) {
  Written w = co_await writeFull(c, data);
  if (!w.status) (void)c.close();
  co_return w;
}

namespace {

// One read attempt: keeps reading until `want` bytes have arrived or an error
// ends it. An end of input after some bytes of the attempt is an unexpected end.
struct Attempt {
  std::size_t k = 0;
  Status status;
};

template <class Source>
Task<Attempt> readAttempt(Source& c, std::span<std::byte> into) {
  Attempt at;
  while (at.k < into.size()) {
    auto r = co_await c.read(into.subspan(at.k));
    if (!r) {
      bool cut = r.error().is(ErrorKind::eof) && at.k > 0;
      at.status = fail(cut ? platform::UnexpectedEofError() : r.error());
      co_return at;
    }
    at.k += *r;
  }
  co_return at;
}

// Fills buf from byte `have` up to n (the first `have` are there already).
template <class Source>
Task<Status> relayRead(Source& c, std::span<std::byte> buf, std::size_t n, int maxIdle,
                       std::chrono::nanoseconds window, ConnMetric* metric, std::size_t have = 0) {
  if (n <= have) co_return ok();
  if (buf.size() < n) co_return fail(fmt::format("buffer too small: need {}, got {}", n, buf.size()));
  using SteadyClock = std::chrono::steady_clock;
  auto renew = [&] { return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(window); };
  auto deadline = renew();
  std::size_t total = have;
  int idle = 0;
  while (total < n) {
    c.setReadDeadline(deadline);
    Attempt at = co_await readAttempt(c, buf.subspan(total, n - total));
    total += at.k;
    if (at.status) {
      idle = 0;
      continue;
    }
    const Error& err = at.status.error();
    if (err.is(ErrorKind::eof)) {
      if (total < n) co_return fail(err);
      break;
    }
    if (!isTimeoutError(err)) {
      if (at.k > 0) {
        co_return fail(Error::wrap(fmt::format("partial read {} bytes on non-timeout error", at.k), err));
      }
      co_return fail(err);
    }
    if (metric != nullptr) metric->Timeout();
    if (at.k > 0) {
      idle = 0;
    } else if (++idle >= maxIdle) {
      if (total == 0) co_return fail(MaxSuccessiveTimeoutsError());
      co_return fail(fmt::format("timeout after partial read: got {} of {} bytes", total, n));
    }
    deadline = renew();
  }
  c.setReadDeadline(platform::kNoDeadline);
  co_return ok();
}

}  // namespace

Task<Status> connRelayRead(platform::Stream& c, std::span<std::byte> buf, std::size_t n, int maxIdle,
                           std::chrono::nanoseconds window, ConnMetric* metric) {
  co_return co_await relayRead(c, buf, n, maxIdle, window, metric);
}

// relayRead's source while it fills a read-ahead buffer: its reads land
// right after the buffered bytes, where relayRead's next bytes belong, and
// take all the room there is; relayRead learns of the bytes it asked for.
class ReadAheadFill {
 public:
  explicit ReadAheadFill(ReadAhead& in) : in_(in) {}
  Task<Result<std::size_t>> read(std::span<std::byte> out) {
    auto got = co_await in_.readMore();
    if (!got) co_return fail(got.error());
    co_return std::min(*got, out.size());
  }
  void setReadDeadline(platform::Deadline t) { in_.c_.setReadDeadline(t); }

 private:
  ReadAhead& in_;
};

Task<Status> connRelayFill(ReadAhead& c, std::size_t skip, std::size_t n, int maxIdle,
                           std::chrono::nanoseconds window, ConnMetric* metric) {
  // Whole and already here: no read of the channel, no deadline to set.
  if (c.buffered() >= skip + n) co_return ok();
  c.makeRoom(skip + n);
  ReadAheadFill fill(c);
  std::span<std::byte> counted(c.buf_.get() + c.begin_ + skip, c.size_ - c.begin_ - skip);
  co_return co_await relayRead(fill, counted, n, maxIdle, window, metric, c.buffered() - skip);
}

void ReadAhead::resize(std::size_t size) {
  buf_ = std::make_unique_for_overwrite<std::byte[]>(size);
  size_ = size;
}

void ReadAhead::makeRoom(std::size_t want) {
  const bool empty = begin_ == end_;
  if (empty ? begin_ == 0 && !filled_ && quietReads_ < kQuietReads : size_ - begin_ >= want) return;
  std::size_t size = size_;
  if (empty && filled_ && size_ < kBusyCapacity) {
    size = kBusyCapacity;
    quietReads_ = 0;
  } else if (empty && quietReads_ >= kQuietReads && size_ > kCapacity) {
    size = kCapacity;
  }
  if (keepConsumed_ && begin_ > 0) return switchBuffers(size);
  ++generation_;
  if (size != size_) {
    resize(size);
    if (size == kCapacity) {
      spare_.reset();
      spareSize_ = 0;
    }
  } else if (!empty) {
    std::copy(buf_.get() + begin_, buf_.get() + end_, buf_.get());
  }
  end_ -= begin_;
  begin_ = 0;
}

void ReadAhead::switchBuffers(std::size_t size) {
  if (spareSize_ != size) {
    spare_ = std::make_unique_for_overwrite<std::byte[]>(size);
    spareSize_ = size;
  }
  std::copy(buf_.get() + begin_, buf_.get() + end_, spare_.get());
  std::swap(buf_, spare_);
  std::swap(size_, spareSize_);
  end_ -= begin_;
  begin_ = 0;
  ++generation_;
}

Task<Result<std::size_t>> ReadAhead::readMore() {
  const std::span<std::byte> room(buf_.get() + end_, size_ - end_);
  Result<std::size_t> got = 0;
  // An answer that needs no waiting first; only a fill that is to wait
  // lets the caller hand on what it holds.
  if (auto now = c_.tryReadNow(boost::asio::mutable_buffer(room.data(), room.size()))) {
    if (now->first) got = fail(platform::toError(now->first));
    else got = now->second;
  } else {
    if (beforeWait_) beforeWait_();
    got = co_await c_.read(room);
  }
  if (!got) co_return fail(got.error());
  filled_ = end_ + *got == size_;
  end_ += *got;
  quietReads_ = *got <= kCapacity ? quietReads_ + 1 : 0;
  co_return *got;
}

bool isTimeoutErrorCommon(const Error& err) { return err.timeout(); }

bool isTimeoutError(const Error& err) { return isTimeoutErrorCommon(err); }

}  // namespace qrytide::tunnel
