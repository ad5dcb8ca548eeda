/*
 * Puts the writes of many callers onto one channel, one whole block at a time, with control
 * requests ahead of data. A write enters submit, which either performs it at once when nothing
 * else is going on or queues it for the writer task and waits for the outcome; both ways lead
 * through performWrite, where the channel's lock is taken. busy_ keeps the two from running at the
 * same time. The first fatal write error, a stall found by the watchdog or a close ends in
 * shutdown, which fails whatever is queued and closes the channel. Reads go straight to the
 * channel.
 */
#include "tunnel/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qrytide::tunnel {

using platform::Deadline;
using platform::Error;
using platform::kNoDeadline;
using platform::Status;
using platform::Task;
using platform::fail;
using platform::ok;
namespace asio = boost::asio;

const Error& NilConnError() {
  static const Error e = Error::sentinel("underlying connection is nil");
  return e;
}

namespace {
Written failed(const Error& e) { return Written{0, fail(e)}; }
Deadline now() { return platform::steadyClock().now(); }

using IoHandler = platform::Stream::IoHandler;

// Completes a handler later on its own executor, never inline.
void postCompletion(const platform::Executor& ex, IoHandler h, boost::system::error_code ec, std::size_t n) {
  // The post leaves the caller's stack first; the dispatch then moves to the handler's executor.
  // That executor is fetched before the inner lambda takes h, since a moved-from handler can no
  // longer name it.
  asio::post(ex, [h = std::move(h), ec, n]() mutable {
    auto hex = asio::get_associated_executor(h);
    asio::dispatch(hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  });
}

// Without a channel there is no executor of our own to queue on.
void failNil(IoHandler h) {
  auto hex = asio::get_associated_executor(h);
  asio::dispatch(hex, [h = std::move(h)]() mutable { std::move(h)(platform::toErrorCode(NilConnError()), 0); });
}
}  // namespace

// --- physicalWriteRequest ---

bool physicalWriteRequest::cancelBeforeStart() {
  // Succeeds only until performWrite sets started_. The request stays in its queue; performWrite
  // sees the flag later and skips the write without touching the borrowed bytes.
  if (started_ || finished_) return false;
  cancelled_ = true;
  return true;
}

void physicalWriteRequest::updateDeadline(Deadline t) {
  if (finished_ || cancelled_) return;
  deadline_ = t;
  // The waiter in submit may be asleep on the old deadline, so it has to wake and read deadline_
  // again. A request not yet started needs no more than that, as performWrite reads the field when
  // it starts.
  wake();
  if (!started_) return;
  // Only the write in progress gets the new deadline: once the request is
  // over, the channel's deadline belongs to whatever the writer does next.
  if (auto w = writer_.lock(); w && w->running_ == this) {
    w->conn_->setWriteDeadline(t);
    // Tells performWrite to clear the channel's deadline afterwards, even if the request began
    // without one.
    physicalDeadline_ = true;
  }
}

// A waiter sleeps either on woken_ or, when it has a deadline, on the timer, so both are
// signalled.
void physicalWriteRequest::wake() {
  woken_.notify();
  if (waiting_) waiting_->cancel();
}

void physicalWriteRequest::deliver(Written w) {
  finished_ = true;
  // Stored before the wake, because the loop in submit looks at result_ to tell an outcome from a
  // moved deadline.
  result_.emplace(std::move(w));
  wake();
}

// --- MutexConn ---

MutexConn::MutexConn(platform::StreamPtr conn, std::shared_ptr<platform::Mutex> mu)
    : conn_(std::move(conn)), mu_(mu ? std::move(mu) : std::make_shared<platform::Mutex>()) {
  if (conn_) ex_ = conn_->get_executor();
}

MutexConn::~MutexConn() = default;

// The writer task is started here and not in the constructor, as it needs a shared pointer to the
// object. It holds that pointer until its loop ends, so a MutexConn with a channel stays alive
// until it is shut down.
MutexConnPtr NewMutexConn(platform::StreamPtr conn, std::shared_ptr<platform::Mutex> mu) {
  auto w = std::make_shared<MutexConn>(std::move(conn), std::move(mu));
  if (w->conn_) asio::co_spawn(w->ex_, MutexConn::runWriter(w), asio::detached);
  return w;
}

Error MutexConn::terminalError() const { return terminalErr_ ? *terminalErr_ : platform::ClosedError(); }

// The bytes are borrowed, not copied, and must stay valid until the call ends. The limit counts
// from the start of the write, not from the submission: with a limit of 5 s, a frame queued for 3
// s still has 5 s once its turn comes.
Task<Written> MutexConn::writeControl(std::span<const std::byte> data, std::chrono::nanoseconds limit) {
  co_return co_await submit(std::make_shared<physicalWriteRequest>(data, true, limit));
}

Task<Written> MutexConn::writeDataDeadline(std::span<const std::byte> data, Deadline deadline) {
  co_return co_await submit(
      std::make_shared<physicalWriteRequest>(data, false, std::chrono::nanoseconds::zero(), deadline));
}

Task<Written> writePhysicalControl(MutexConn& channel, std::span<const std::byte> data,
                                   std::chrono::nanoseconds limit) {
  return channel.writeControl(data, limit);
}

Task<Written> MutexConn::submit(WriteRequestPtr req) {
  if (!conn_) co_return failed(NilConnError());
  if (closed_) co_return failed(terminalError());
  // An idle writer: nothing queued, nothing being written. The submitter
  // writes its request itself, as the writer task would next, and saves the
  // two hand-overs through the loop. Requests that come meanwhile queue up
  // behind it as usual; the channel's write lock keeps the writes apart.
  if (!busy_ && controlQueue_.empty() && dataQueue_.empty() && !mu_->locked()) {
    // Set before the first suspension, so that later submitters queue and the writer task holds
    // back. No queue permit is taken, since the request never enters a queue.
    busy_ = true;
    req->writer_ = std::static_pointer_cast<MutexConn>(shared_from_this());
    auto [written, fatal] = co_await performWrite(*req);
    busy_ = false;
    if (fatal) {
      shutdown(written.status.error());
    } else if (!controlQueue_.empty() || !dataQueue_.empty()) {
      // The writer task may have gone back to sleep because busy_ was set, so it has to be told of
      // requests that queued up meanwhile.
      work_.notify();
    }
    co_return written;
  }
  platform::Semaphore& room = req->control_ ? controlRoom_ : dataRoom_;
  if (!room.tryAcquire()) {
    Status got = co_await room.acquire(closing_.token());
    // The wait for room also ends when shutdown cancels closing_. The flag is checked again
    // because the channel may have closed while this coroutine slept, and nothing would take a
    // request queued after that.
    if (!got || closed_) co_return failed(terminalError());
  }
  req->writer_ = std::static_pointer_cast<MutexConn>(shared_from_this());
  (req->control_ ? controlQueue_ : dataQueue_).push_back(req);
  work_.notify();

  // Should this coroutine be destroyed while waiting, the borrowed frame
  // bytes must never be written.
  struct GiveUp {
    physicalWriteRequest& r;
    ~GiveUp() {
      if (!r.result_) r.cancelBeforeStart();
    }
  } giveUp{*req};

  const bool limitedByWriter = req->timeout_ > std::chrono::nanoseconds::zero();
  for (;;) {
    if (req->result_) co_return std::move(*req->result_);
    // A request with a writer-side limit has no deadline to watch here; performWrite sets one when
    // the write starts.
    Deadline until = limitedByWriter ? kNoDeadline : req->deadline_;
    if (until != kNoDeadline && now() >= until) {
      if (req->cancelBeforeStart()) co_return failed(platform::TimeoutError());
      until = kNoDeadline;  // already being written: its outcome decides
    }
    // Woken by the outcome or by a moved deadline, and with a deadline by
    // its timer; the loop sorts out which. Without one no timer is made.
    if (until == kNoDeadline) {
      (void)co_await req->woken_.wait();
      continue;
    }
    if (!req->waiting_) req->waiting_.emplace(co_await asio::this_coro::executor);
    req->waiting_->expires_at(until);
    co_await req->waiting_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)req->woken_.tryTake();
  }
}

Task<void> MutexConn::runWriter(std::shared_ptr<MutexConn> self) {
  for (;;) {
    // A submitter writing its own request holds the queues until it is done.
    while (!self->closed_ && ((self->controlQueue_.empty() && self->dataQueue_.empty()) || self->busy_)) {
      if (!co_await self->work_.wait()) break;
    }
    if (self->closed_) break;
    // Control frames jump the data queue so a congested channel still
    // answers probes and closes streams promptly.
    bool control = !self->controlQueue_.empty();
    auto& queue = control ? self->controlQueue_ : self->dataQueue_;
    WriteRequestPtr req = std::move(queue.front());
    // The permit goes back as soon as the request leaves the queue, so the permits bound the
    // waiting requests and not the one being written.
    queue.pop_front();
    (control ? self->controlRoom_ : self->dataRoom_).release();

    self->busy_ = true;
    auto [written, fatal] = co_await self->performWrite(*req);
    self->busy_ = false;
    std::optional<Error> fatalErr;
    // Copied before deliver takes the result away. The submitter gets its own outcome first, then
    // shutdown fails the rest.
    if (fatal) fatalErr = written.status.error();
    req->deliver(std::move(written));
    if (fatalErr) {
      self->shutdown(*fatalErr);
      break;
    }
  }
  self->done_.set();
}

// Writes one request under the channel's lock. The bool tells the caller whether the channel must
// be shut down: a request cancelled or expired before its first byte is harmless to the others,
// while a failed write may have left part of a block on the channel.
Task<std::pair<Written, bool>> MutexConn::performWrite(physicalWriteRequest& req) {
  auto lock = co_await mu_->lock();
  if (!lock) co_return std::pair{failed(lock.error()), true};
  if (req.cancelled_) {
    req.finish();
    co_return std::pair{failed(platform::TimeoutError()), false};
  }
  // Set only once the lock is held, so a request still waiting for the lock can be cancelled.
  req.started_ = true;
  if (req.timeout_ > std::chrono::nanoseconds::zero()) req.deadline_ = platform::steadyClock().after(req.timeout_);
  const Deadline effective = req.deadline_;
  if (effective != kNoDeadline) {
    if (now() >= effective) {
      req.finish();
      co_return std::pair{failed(platform::TimeoutError()), false};
    }
    conn_->setWriteDeadline(effective);
    req.physicalDeadline_ = true;
  }

  // Non-null just while bytes are being written; updateDeadline and the watchdog rely on this to
  // know whose write is in progress.
  running_ = &req;
  Written w;
  if (stallClock_) {
    // The start counts as progress, so a write is not judged by the time of an earlier one.
    lastProgress_ = stallClock_->now();
    w = co_await writeFull(*conn_, req.data_, [this] { lastProgress_ = stallClock_->now(); });
  } else {
    w = co_await writeFull(*conn_, req.data_);
  }
  running_ = nullptr;
  req.finish();
  // Otherwise the next write without a deadline would run under this one's.
  if (req.physicalDeadline_) conn_->setWriteDeadline(kNoDeadline);
  bool fatal = !w.status;
  co_return std::pair{std::move(w), fatal};
}

// Takes effect once; later calls and limits of zero or less are ignored. The clock is kept by
// pointer and must outlive its use here.
void MutexConn::watchStalls(platform::Clock& clock, std::chrono::nanoseconds limit) {
  if (!conn_ || stallClock_ || limit <= std::chrono::nanoseconds::zero()) return;
  stallClock_ = &clock;
  asio::co_spawn(ex_, runWatchdog(std::static_pointer_cast<MutexConn>(shared_from_this()), clock, limit,
                                  closing_.token()),
                 asio::detached);
}

Task<void> MutexConn::runWatchdog(std::weak_ptr<MutexConn> weak, platform::Clock& clock,
                                  std::chrono::nanoseconds limit, platform::CancelToken stop) {
  for (;;) {
    platform::Clock::time_point due;
    {
      // The strong pointer is dropped before the sleep, so the watchdog does not keep the
      // connection alive.
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      due = (self->running_ ? self->lastProgress_ : clock.now()) + limit;
    }
    if (!co_await clock.sleepUntil(due, stop)) co_return;
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    // The write may have begun or moved on during the sleep. With a limit of 30 s, a write that
    // starts at 10 s and then sticks is 20 s old at the wake-up at 30 s; the next one, at 10 + 30
    // = 40 s, shuts the channel down.
    if (self->running_ && clock.now() - self->lastProgress_ >= limit) {
      // Closing the channel ends the stuck write; everything queued fails.
      self->shutdown(platform::TimeoutError());
      co_return;
    }
  }
}

void MutexConn::shutdown(const Error& err) {
  if (!conn_ || closed_) return;
  // Set first, so that new submitters are refused and a second shutdown returns early, which keeps
  // the first error as the terminal one.
  closed_ = true;
  terminalErr_ = err;
  // Requests are taken out before anyone is woken, so the writer task cannot pick them up. The one
  // being written is in neither queue; it gets its outcome from its own write.
  std::deque<WriteRequestPtr> taken = std::move(controlQueue_);
  for (auto& r : dataQueue_) taken.push_back(std::move(r));
  controlQueue_.clear();
  dataQueue_.clear();
  closing_.cancel();
  work_.notify();
  closeErr_ = conn_->close();
  for (auto& r : taken) r->deliver(failed(err));
}

// Unlike close, waits until the writer task has left its loop. Without a channel that task was
// never started and done_ would not be set, hence the early return.
Task<Status> MutexConn::Close() {
  if (!conn_) co_return fail(NilConnError());
  shutdown(platform::ClosedError());
  co_await done_.wait();
  co_return closeErr_;
}

Status MutexConn::close() {
  if (!conn_) return fail(NilConnError());
  shutdown(platform::ClosedError());
  return closeErr_;
}

std::string MutexConn::localAddress() const { return conn_ ? conn_->localAddress() : std::string(); }
std::string MutexConn::remoteAddress() const { return conn_ ? conn_->remoteAddress() : std::string(); }

void MutexConn::setReadDeadline(Deadline t) {
  if (conn_) conn_->setReadDeadline(t);
}
void MutexConn::setWriteDeadline(Deadline t) {
  if (conn_) conn_->setWriteDeadline(t);
}

void MutexConn::startRead(asio::mutable_buffer buf, IoHandler handler) {
  if (!conn_) return failNil(std::move(handler));
  conn_->async_read_some(buf, std::move(handler));
}

void MutexConn::startWrite(asio::const_buffer buf, IoHandler handler) {
  if (!conn_) return failNil(std::move(handler));
  asio::co_spawn(ex_, writeForStream(std::static_pointer_cast<MutexConn>(shared_from_this()), buf, std::move(handler)),
                 asio::detached);
}

Task<void> MutexConn::writeForStream(std::shared_ptr<MutexConn> self, asio::const_buffer buf, IoHandler handler) {
  // The stream's bytes queue as data without a deadline of their own. The count is handed on with
  // an error too, so the handler learns how much was written.
  Written w = co_await self->writeDataDeadline(
      std::span(static_cast<const std::byte*>(buf.data()), buf.size()), kNoDeadline);
  boost::system::error_code ec = w.status ? boost::system::error_code() : platform::toErrorCode(w.status.error());
  postCompletion(self->ex_, std::move(handler), ec, w.n);
}

}  // namespace qrytide::tunnel
