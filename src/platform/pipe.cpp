#include "platform/pipe.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qrytide::platform {

namespace {

using boost::system::error_code;
using IoHandler = Stream::IoHandler;

// Completes a handler later on its own executor, never inline.
void postCompletion(const Executor& ex, IoHandler h, error_code ec, std::size_t n) {
  auto slot = h.get_cancellation_slot();
  if (slot.is_connected()) slot.clear();
  // Queued on the pipe's executor, then run on the handler's own one.
  asio::post(ex, [h = std::move(h), ec, n]() mutable {
    auto hex = asio::get_associated_executor(h);
    asio::dispatch(hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  });
}

enum Dir { kRead = 0, kWrite = 1 };

// One parked operation: the caller's buffer, how much of it is done, and the
// sequence number that stale timers and cancellations are checked against.
struct Op {
  Op(IoHandler h, std::byte* d, std::size_t s, std::uint64_t q)
      : handler(std::move(h)), data(d), size(s), seq(q) {}
  IoHandler handler;
  std::byte* data;
  std::size_t size;
  std::size_t done = 0;
  std::uint64_t seq;
};

struct PipeCore;

// Destroys parked handlers when the io_context shuts down; a parked coroutine
// holds its pipe end, so without this the pair would leak.
class PipeService : public asio::execution_context::service {
 public:
  using key_type = PipeService;
  static asio::execution_context::id id;

  explicit PipeService(asio::execution_context& ctx) : service(ctx) {}

  void add(PipeCore* core, std::weak_ptr<PipeCore> weak) {
    std::lock_guard lock(mu_);
    cores_.emplace(core, std::move(weak));
  }
  void remove(PipeCore* core) {
    std::lock_guard lock(mu_);
    cores_.erase(core);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_map<PipeCore*, std::weak_ptr<PipeCore>> cores_;
};

asio::execution_context::id PipeService::id;

// State shared by both ends. side[i] holds what end i has parked and its
// deadlines; data moves from side[i].op[kWrite] to side[1-i].op[kRead].
struct PipeCore : std::enable_shared_from_this<PipeCore> {
  struct Side {
    std::optional<Op> op[2];
    Deadline deadline[2] = {kNoDeadline, kNoDeadline};
    std::optional<asio::steady_timer> timer[2];
    bool closed = false;
  };

  explicit PipeCore(Executor e)
      : ex(std::move(e)), service(&asio::use_service<PipeService>(asio::query(ex, asio::execution::context))) {}
  ~PipeCore() { service->remove(this); }

  Executor ex;
  PipeService* service;
  Side side[2];
  std::uint64_t nextSeq = 1;

  // Takes the parked operation out and completes it.
  void finish(int end, Dir dir, error_code ec) {
    auto& slot = side[end].op[dir];
    if (!slot) return;
    IoHandler h(std::move(slot->handler));
    std::size_t n = slot->done;
    slot.reset();
    if (auto& t = side[end].timer[dir]) t->cancel();
    postCompletion(ex, std::move(h), ec, n);
  }

  // Moves bytes from the writer parked on `writer` to the reader parked on the
  // other end; the read always completes, the write when it is all taken.
  void transfer(int writer) {
    auto& w = side[writer].op[kWrite];
    auto& r = side[1 - writer].op[kRead];
    std::size_t n = std::min(r->size, w->size - w->done);
    std::memcpy(r->data, w->data + w->done, n);
    w->done += n;
    r->done = n;
    finish(1 - writer, kRead, {});
    if (w->done == w->size) finish(writer, kWrite, {});
  }

  // Arms (or disarms) the deadline timer of a parked operation.
  void armTimer(int end, Dir dir) {
    auto& s = side[end];
    if (!s.op[dir]) return;
    if (s.deadline[dir] == kNoDeadline) {
      if (s.timer[dir]) s.timer[dir]->cancel();
      return;
    }
    if (!s.timer[dir]) s.timer[dir].emplace(ex);
    s.timer[dir]->expires_at(s.deadline[dir]);
    s.timer[dir]->async_wait(
        [weak = weak_from_this(), end, dir, seq = s.op[dir]->seq](error_code ec) {
          auto self = weak.lock();
          if (ec || !self) return;
          auto& op = self->side[end].op[dir];
          if (op && op->seq == seq) self->finish(end, dir, makeErrorCode(StreamErrc::timeout));
        });
  }

  // Parks an operation: the cancellation handler first, then the operation.
  void park(int end, Dir dir, IoHandler h, std::byte* data, std::size_t size) {
    std::uint64_t seq = nextSeq++;
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), end, dir, seq](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        auto& op = self->side[end].op[dir];
        if (op && op->seq == seq) self->finish(end, dir, asio::error::operation_aborted);
      });
    }
    side[end].op[dir].emplace(std::move(h), data, size, seq);
    armTimer(end, dir);
  }

  bool expired(int end, Dir dir) const {
    auto d = side[end].deadline[dir];
    return d != kNoDeadline && d <= std::chrono::steady_clock::now();
  }

  void startRead(int end, asio::mutable_buffer buf, IoHandler h) {
    auto& peer = side[1 - end];
    if (side[end].closed) return postCompletion(ex, std::move(h), makeErrorCode(StreamErrc::closed), 0);
    if (peer.closed) return postCompletion(ex, std::move(h), asio::error::eof, 0);
    if (expired(end, kRead)) return postCompletion(ex, std::move(h), makeErrorCode(StreamErrc::timeout), 0);
    if (buf.size() == 0) return postCompletion(ex, std::move(h), {}, 0);
    park(end, kRead, std::move(h), static_cast<std::byte*>(buf.data()), buf.size());
    if (peer.op[kWrite]) transfer(1 - end);
  }

  void startWrite(int end, asio::const_buffer buf, IoHandler h) {
    auto& peer = side[1 - end];
    if (side[end].closed || peer.closed)
      return postCompletion(ex, std::move(h), makeErrorCode(StreamErrc::closed), 0);
    if (expired(end, kWrite)) return postCompletion(ex, std::move(h), makeErrorCode(StreamErrc::timeout), 0);
    if (buf.size() == 0) return postCompletion(ex, std::move(h), {}, 0);
    // The writer's bytes are only read from; the buffer stays the caller's.
    park(end, kWrite, std::move(h), const_cast<std::byte*>(static_cast<const std::byte*>(buf.data())),
         buf.size());
    if (peer.op[kRead]) transfer(end);
  }

  void close(int end) {
    if (side[end].closed) return;
    side[end].closed = true;
    auto closed = makeErrorCode(StreamErrc::closed);
    finish(end, kRead, closed);
    finish(end, kWrite, closed);
    finish(1 - end, kRead, asio::error::eof);
    finish(1 - end, kWrite, closed);
  }

  void setDeadline(int end, Dir dir, Deadline t) {
    side[end].deadline[dir] = t;
    armTimer(end, dir);
  }

  // Hands every parked handler to the caller, for destruction at shutdown.
  void takeHandlers(std::vector<IoHandler>& out) {
    for (auto& s : side) {
      for (auto& op : s.op) {
        if (!op) continue;
        auto slot = op->handler.get_cancellation_slot();
        if (slot.is_connected()) slot.clear();
        out.emplace_back(std::move(op->handler));
        op.reset();
      }
    }
  }
};

void PipeService::shutdown() {
  std::vector<std::shared_ptr<PipeCore>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [ptr, weak] : cores_)
      if (auto core = weak.lock()) live.push_back(std::move(core));
  }
  std::vector<IoHandler> handlers;
  for (auto& core : live) core->takeHandlers(handlers);
  handlers.clear();
}

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeCore> core, int end) : core_(std::move(core)), end_(end) {}
  ~PipeEnd() override { core_->close(end_); }

  executor_type get_executor() override { return core_->ex; }

  Status close() override {
    core_->close(end_);
    return ok();
  }

  std::string localAddress() const override { return std::string(kPipeAddress); }
  std::string remoteAddress() const override { return std::string(kPipeAddress); }

  void setReadDeadline(Deadline t) override { core_->setDeadline(end_, kRead, t); }
  void setWriteDeadline(Deadline t) override { core_->setDeadline(end_, kWrite, t); }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler handler) override {
    core_->startRead(end_, buf, std::move(handler));
  }
  void startWrite(asio::const_buffer buf, IoHandler handler) override {
    core_->startWrite(end_, buf, std::move(handler));
  }

 private:
  std::shared_ptr<PipeCore> core_;
  int end_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> makePipe(Executor ex) {
  auto core = std::make_shared<PipeCore>(std::move(ex));
  core->service->add(core.get(), core);
  return {std::make_shared<PipeEnd>(core, 0), std::make_shared<PipeEnd>(core, 1)};
}

}  // namespace qrytide::platform
