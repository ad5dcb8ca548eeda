#include "tunnel/conn.h"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <boost/asio/detached.hpp>

#include "platform/allocator_trim.h"
#include "platform/deadline.h"
#include "platform/quote.h"
#include "platform/tcp.h"
#include "tunnel/metric.h"

namespace qrytide::tunnel {

using platform::Deadline;
using platform::Error;
using platform::kNoDeadline;
using platform::Result;
using platform::Status;
using platform::Task;
using platform::fail;
using platform::ok;
namespace asio = boost::asio;

const Error& WriteClosedError() {
  static const Error e = Error::sentinel("writing to closed connection");
  return e;
}
const Error& NilRelayError() {
  static const Error e = Error::sentinel("underlying relay in tunnel.Conn is nil");
  return e;
}
const Error& TunnelConnectionFailedError() {
  static const Error e = Error::sentinel("tunnel connection failed");
  return e;
}

namespace {
constexpr std::size_t kSparePayloadBuffers = 256;
thread_local std::vector<std::vector<std::byte>> sparePayloadBuffers;
thread_local bool spareTaken = false;  // since the last round of the allocator trim

// The spares a burst left on the loop's thread are freed once a whole round
// of the allocator trim passed without taking one.
void releaseIdleSpares() {
  if (!spareTaken) {
    sparePayloadBuffers.clear();
    sparePayloadBuffers.shrink_to_fit();
  }
  spareTaken = false;
}
[[maybe_unused]] const bool sparesReleasedWhenIdle = (platform::beforeAllocatorTrim(releaseIdleSpares), true);
}  // namespace

std::vector<std::byte> takePayloadBuffer(std::size_t size) {
  if (size < kMaxPayload / 2 || sparePayloadBuffers.empty()) {
    std::vector<std::byte> fresh;
    fresh.reserve(size < kMaxPayload / 2 ? size : kMaxPayload);
    return fresh;
  }
  std::vector<std::byte> b = std::move(sparePayloadBuffers.back());
  sparePayloadBuffers.pop_back();
  spareTaken = true;
  return b;
}

void recyclePayloadBuffer(std::vector<std::byte>&& buf) {
  if (buf.capacity() < kMaxPayload || buf.capacity() > 2 * kMaxPayload) return;
  if (sparePayloadBuffers.size() >= kSparePayloadBuffers) return;
  buf.clear();
  sparePayloadBuffers.push_back(std::move(buf));
}

namespace {
bool passed(Deadline d) { return d != kNoDeadline && platform::steadyClock().now() >= d; }

using IoHandler = platform::Stream::IoHandler;

void complete(const platform::Executor& ex, IoHandler h, boost::system::error_code ec, std::size_t n) {
  asio::post(ex, [h = std::move(h), ec, n]() mutable {
    auto hex = asio::get_associated_executor(h);
    asio::dispatch(hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  });
}
}  // namespace

Conn::Conn(ConnSetup s)
    : ip_(s.ip),
      address_(s.address),
      sparse_(s.sparse),
      connID_(s.connID),
      flowID_(s.flowID),
      relay_(std::move(s.relay)),
      metric_(std::move(s.metric)),
      client_(std::move(s.client)) {
  if (relay_) ex_ = relay_->get_executor();
}

Conn::~Conn() {
  auto actions = dropQueued();
  runAll(actions);
}

// --- addresses ---

Status Conn::SetupAddress(std::string_view text) {
  ip_ = 0;
  address_ = {};
  const std::string q = platform::quote(text);
  auto split = platform::splitHostPort(text);
  if (!split) return fail(Error::wrap(fmt::format("invalid remote address {}", q), split.error()));
  const auto& [host, port] = *split;
  if (port.empty()) return fail(fmt::format("invalid remote address {}: port is empty", q));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail(fmt::format("invalid remote address {}: invalid port {}", q, platform::quote(port)));
  }
  boost::system::error_code bad;
  auto addr = asio::ip::make_address(host, bad);
  if (bad) return fail(fmt::format("invalid remote address {}: host must be a literal IPv4 or IPv6 address", q));
  auto v6 = addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()) : addr.to_v6();
  address_ = v6.to_bytes();
  ip_ = v6.is_v4_mapped() ? 4 : 6;
  return ok();
}

std::pair<std::string, bool> Conn::GetIPAddress() const {
  if (ip_ != 4 && ip_ != 6) return {"", false};
  asio::ip::address_v6 v6(address_);
  if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), true};
  if (ip_ == 4) return {"", false};
  return {v6.to_string(), true};
}

std::string Conn::localAddress() const { return relay_ ? relay_->localAddress() : std::string(); }
std::string Conn::remoteAddress() const { return relay_ ? relay_->remoteAddress() : std::string(); }

// --- client ---

void Conn::SetClient(platform::StreamPtr client) {
  if (closed_) {
    if (client) (void)client->close();
    return;
  }
  client_ = std::move(client);
}

// --- reading ---

std::optional<Result<std::size_t>> Conn::tryRead(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  if (passed(readDeadline_)) return fail(platform::TimeoutError());
  if (!readQueue_.empty()) {
    Payload& head = readQueue_.front();
    std::size_t n = std::min(buf.size(), head.data.size() - head.offset);
    std::copy_n(head.data.data() + head.offset, n, buf.data());
    head.offset += n;
    if (head.offset == head.data.size()) {
      auto release = std::move(head.release);
      recyclePayloadBuffer(std::move(head.data));
      readQueue_.pop_front();
      if (release) release();
    }
    return n;
  }
  if (readErr_) return fail(*readErr_);
  return std::nullopt;
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  for (;;) {
    if (auto r = tryRead(buf)) co_return std::move(*r);
    // A raised signal, a passed deadline or a moved one: look again.
    Status woke = co_await waitForRead(co_await asio::this_coro::executor, {});
    if (!woke && woke.error().is(platform::ErrorKind::canceled)) co_return fail(woke.error());
  }
}

platform::Task<Status> Conn::waitForRead(const platform::Executor& ex, platform::CancelToken cancel) {
  // Whatever raised the signal before now has been looked at by the caller's
  // read just before: a stale raise would only cost a trip round the loop.
  (void)readNotify_.tryTake();
  armReadTimer(ex);
  return readNotify_.wait(std::move(cancel));
}

// Watches the read deadline for the waits above, which then need no race
// against a timer of their own. The timer is left running when a wait ends
// or the deadline moves later (the reads of a busy stream end long before
// it): when it ends it raises the signal if the deadline has passed, else
// waits again for the deadline as it is then. Only an earlier deadline moves
// it.
void Conn::armReadTimer(const platform::Executor& ex) {
  if (readDeadline_ == kNoDeadline) return;
  if (readArmedAt_ != kNoDeadline && readArmedAt_ <= readDeadline_) return;
  if (!readTimer_) readTimer_.emplace(ex);
  readTimer_->expires_at(readDeadline_);  // ends the wait before with operation_aborted
  readArmedAt_ = readDeadline_;
  readTimer_->async_wait([weak = weak_from_this(), ex](boost::system::error_code ec) {
    auto self = std::static_pointer_cast<Conn>(weak.lock());
    if (ec || !self) return;
    self->readArmedAt_ = kNoDeadline;
    if (!passed(self->readDeadline_)) return self->armReadTimer(ex);
    self->readNotify_.notify();
  });
}

Task<Result<std::size_t>> Conn::read(std::span<std::byte> buf) { return Read(buf); }

Task<std::pair<std::size_t, Status>> Conn::writeSome(std::span<const std::byte> buf) {
  Written w = co_await Write(buf);
  co_return std::pair<std::size_t, Status>{w.n, std::move(w.status)};
}

void Conn::startRead(asio::mutable_buffer buf, IoHandler handler) {
  std::span<std::byte> span(static_cast<std::byte*>(buf.data()), buf.size());
  if (auto r = tryRead(span)) {
    return complete(ex_, std::move(handler), *r ? boost::system::error_code() : platform::toErrorCode(r->error()),
                    *r ? **r : 0);
  }
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  auto ex = ex_;
  asio::co_spawn(ex, readForStream(std::move(self), buf, std::move(handler)), asio::detached);
}

Task<void> Conn::readForStream(std::shared_ptr<Conn> self, asio::mutable_buffer buf, IoHandler handler) {
  // The caller's cancellation (a deadline race, a server's timer) ends the wait.
  platform::CancelSource cancel;
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel.cancel(); });
  std::span<std::byte> span(static_cast<std::byte*>(buf.data()), buf.size());
  Result<std::size_t> r = fail(platform::CanceledError());
  for (;;) {
    if (auto got = self->tryRead(span)) {
      r = std::move(*got);
      break;
    }
    Status woke = co_await self->waitForRead(self->ex_, cancel.token());
    if (!woke && woke.error().is(platform::ErrorKind::canceled)) break;
  }
  if (slot.is_connected()) slot.clear();
  complete(self->ex_, std::move(handler), r ? boost::system::error_code() : platform::toErrorCode(r.error()),
           r ? *r : 0);
}

void Conn::setReadDeadline(Deadline t) {
  readDeadline_ = t;
  readNotify_.notify();
}

void Conn::setWriteDeadline(Deadline t) {
  writeDeadline_ = t;
  if (activeWrite_) activeWrite_->updateDeadline(t);
}

// --- inbound ---

Task<Written> Conn::putInboundData(std::vector<std::byte> payload, std::function<void()> release) {
  std::vector<Inbound> one;
  one.push_back(Inbound{std::move(payload), std::move(release)});
  co_return co_await putInboundData(std::move(one));
}

void Conn::releaseAll(std::vector<Inbound>& batch) {
  for (auto& p : batch) {
    if (p.release) std::exchange(p.release, nullptr)();
    recyclePayloadBuffer(std::move(p.data));
  }
}

Task<Written> Conn::putInboundData(std::vector<Inbound> batch) {
  std::erase_if(batch, [](Inbound& p) {
    if (!p.data.empty()) return false;
    if (p.release) p.release();
    return true;
  });
  if (batch.empty()) co_return Written{0, ok()};
  if (closed_ || readErr_) {
    releaseAll(batch);
    co_return Written{0, fail(readErr_ ? *readErr_ : platform::ClosedError())};
  }
  if (platform::StreamPtr client = client_) {
    if (batch.size() == 1) {
      Written w = co_await writeFull(*client, batch.front().data);
      releaseAll(batch);
      co_return w;
    }
    // Several payloads go to the client as one write: gathered where it can
    // take them all at once, else joined (what it took left out).
    std::vector<asio::const_buffer> parts;
    std::size_t total = 0;
    for (const auto& p : batch) {
      parts.emplace_back(p.data.data(), p.data.size());
      total += p.data.size();
    }
    std::size_t sent = 0;
    if (auto now = client->tryWriteNowGather(parts)) {
      if (now->first) {
        releaseAll(batch);
        co_return Written{0, fail(platform::toError(now->first))};
      }
      sent = now->second;
    }
    Written w{sent, ok()};
    if (sent < total) {
      std::vector<std::byte> rest;
      rest.reserve(total - sent);
      std::size_t skip = sent;
      for (const auto& p : batch) {
        const std::size_t from = std::min(skip, p.data.size());
        skip -= from;
        rest.insert(rest.end(), p.data.begin() + static_cast<std::ptrdiff_t>(from), p.data.end());
      }
      Written more = co_await writeFull(*client, rest);
      w = Written{sent + more.n, std::move(more.status)};
    }
    releaseAll(batch);
    co_return w;
  }
  std::size_t n = 0;
  for (auto& p : batch) {
    n += p.data.size();
    queueForRead(std::move(p));
  }
  co_return Written{n, ok()};
}

Result<std::size_t> Conn::writeToClientNow(std::span<const asio::const_buffer> payloads) {
  if (!deliversToClient()) return std::size_t{0};
  // The read loop writes one run at a time between other work, never in a
  // loop of its own on this client: the client's limit on answers in a row
  // would only send every seventeenth run through the stream's queue.
  auto now = client_->tryWriteAgainGather(payloads);
  if (!now) return std::size_t{0};
  if (now->first) return fail(platform::toError(now->first));
  return now->second;
}

void Conn::queueForRead(Inbound payload) {
  // An empty payload is never queued: a reader would take it as a read of
  // no bytes, and its permit would stay out until then.
  if (payload.data.empty()) {
    if (payload.release) payload.release();
    return;
  }
  readQueue_.push_back(Payload{std::move(payload.data), 0, std::move(payload.release)});
  readNotify_.notify();
}

void Conn::markReadError(const Error& err) {
  if (!readErr_) readErr_ = err;
  readNotify_.notify();
}

std::vector<std::function<void()>> Conn::dropQueued() {
  std::vector<std::function<void()>> actions;
  for (auto& p : readQueue_)
    if (p.release) actions.push_back(std::move(p.release));
  readQueue_.clear();
  return actions;
}

void Conn::runAll(std::vector<std::function<void()>>& actions) {
  for (auto& a : actions) a();
}

void Conn::setConnectionError() {
  connError_ = true;
  if (!readErr_) readErr_ = TunnelConnectionFailedError();
  auto actions = dropQueued();
  readNotify_.notify();
  runAll(actions);
}

Status Conn::closeWithoutFrame() {
  if (closed_) return ok();
  closed_ = true;
  if (!readErr_) readErr_ = platform::UnexpectedEofError();
  auto actions = dropQueued();
  platform::StreamPtr client = std::move(client_);
  readNotify_.notify();
  runAll(actions);
  return client ? client->close() : ok();
}

// --- writing ---

frame Conn::headerFrame(std::uint16_t option) const {
  frame f;
  f.sparse = sparse_;
  f.option = option;
  f.connID = connID_;
  f.flowID = flowID_;
  return f;
}

Task<Written> Conn::writeScheduledData(std::span<const std::byte> frameBytes, Deadline deadline) {
  auto req = std::make_shared<physicalWriteRequest>(frameBytes, false, std::chrono::nanoseconds::zero(), deadline);
  activeWrite_ = req;
  Written w = co_await relay_->submit(req);
  if (activeWrite_ == req) activeWrite_.reset();
  co_return w;
}

FrameBatch::FrameBatch(std::size_t frames)
    : storage_(std::make_unique_for_overwrite<std::byte[]>(frames * kFixedFrameSize)) {
  payloads_.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i)
    payloads_.emplace_back(storage_.get() + i * kFixedFrameSize + kHeaderSize, kMaxPayload);
}

std::optional<Written> Conn::writeRefusal() const {
  if (closed_) return Written{0, fail(WriteClosedError())};
  if (!relay_) return Written{0, fail(NilRelayError())};
  if (passed(writeDeadline_)) return Written{0, fail(platform::TimeoutError())};
  return std::nullopt;
}

Task<Written> Conn::sendBatch(FrameBatch& batch, std::size_t n, Deadline deadline) {
  // The frames differ only in their data length, and all but the last carry
  // a full payload: the first header is encoded, the others are copies of it,
  // the last with its own length.
  std::size_t used = 0;
  if (n > 0) {
    std::byte* const first = batch.storage_.get();
    const std::size_t last = (n - 1) / kMaxPayload;
    const std::size_t lastLen = n - last * kMaxPayload;
    std::span<std::byte> slot(first, kFixedFrameSize);
    frame f = headerFrame(kOptionData);
    f.ip = ip_;
    f.address = address_;
    f.protocol = 1;
    f.dataLen = static_cast<std::uint32_t>(last == 0 ? lastLen : kMaxPayload);
    f.dataPayload = slot.subspan(kHeaderSize, f.dataLen);
    // The encoder leaves the header's reserved bytes alone: they go out as zeros.
    std::fill_n(slot.begin(), kHeaderSize, std::byte{0});
    auto encoded = f.bytes(slot);
    if (!encoded) co_return Written{0, fail(Error::wrap("failed to create frame", encoded.error()))};
    std::byte* const lastSlot = first + last * kFixedFrameSize;
    for (std::byte* at = first + kFixedFrameSize; at <= lastSlot; at += kFixedFrameSize) std::copy_n(first, kHeaderSize, at);
    if (last > 0) setDataLength(std::span(lastSlot, kHeaderSize), static_cast<std::uint32_t>(lastLen));
    // The padding of a fixed frame is zeros, never bytes of an earlier frame.
    const bool fixed = f.sparse != kSparseCompact;
    if (fixed) std::fill(lastSlot + kHeaderSize + lastLen, lastSlot + kFixedFrameSize, std::byte{0});
    used = last * kFixedFrameSize + (fixed ? kFixedFrameSize : kHeaderSize + lastLen);
  }
  Written w = co_await writeScheduledData(std::span<const std::byte>(batch.storage_.get(), used), deadline);
  if (!w.status) co_return Written{0, fail(Error::wrap("failed to write frame", w.status.error()))};
  co_return Written{n, ok()};
}

Task<Written> Conn::Write(std::span<const std::byte> data) {
  auto lock = co_await writeMu_.lock();
  if (auto refused = writeRefusal()) co_return std::move(*refused);
  const Deadline deadline = writeDeadline_;

  // Up to kFramesPerWrite frames are encoded back to back and handed to the
  // channel as one write: the bytes on the wire are the same frames, in
  // fewer, larger writes. The buffer lives only as long as this call, so an
  // idle stream holds none.
  const std::size_t frameCount = (data.size() + kMaxPayload - 1) / kMaxPayload;
  FrameBatch batch(std::min(frameCount, kFramesPerWrite));
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t take = std::min(batch.capacity(), data.size() - done);
    for (std::size_t at = 0; at < take; at += kMaxPayload) {
      const std::size_t len = std::min(kMaxPayload, take - at);
      std::copy_n(data.data() + done + at, len, static_cast<std::byte*>(batch.payloads()[at / kMaxPayload].data()));
    }
    Written w = co_await sendBatch(batch, take, deadline);
    if (!w.status) co_return Written{done, std::move(w.status)};
    done += take;
  }
  if (metric_ && done > 0) metric_->SaveBandwidth(static_cast<std::int64_t>(done));
  co_return Written{done, ok()};
}

Task<Written> Conn::WriteFrames(FrameBatch& batch, std::size_t n) {
  auto lock = co_await writeMu_.lock();
  if (auto refused = writeRefusal()) co_return std::move(*refused);
  n = std::min(n, batch.capacity());
  Written w = co_await sendBatch(batch, n, writeDeadline_);
  if (metric_ && w.n > 0) metric_->SaveBandwidth(static_cast<std::int64_t>(w.n));
  co_return w;
}

Task<Status> Conn::WriteFrame(std::uint16_t option) {
  auto lock = co_await writeMu_.lock();
  if (!relay_) co_return fail(NilRelayError());
  const Deadline deadline = writeDeadline_;
  const bool data = option == kOptionData || option == 3;
  frame f = headerFrame(option);
  f.ip = ip_;
  f.protocol = data ? 1 : 0;
  std::vector<std::byte> buf(kFixedFrameSize);
  auto encoded = f.bytes(std::span<std::byte>(buf));
  if (!encoded) co_return fail(Error::wrap("failed to create frame", encoded.error()));
  Written w;
  if (data) {
    w = co_await writeScheduledData(*encoded, deadline);
  } else {
    w = co_await relay_->writeControl(*encoded, kStreamControlLimit);
  }
  if (!w.status) co_return fail(Error::wrap("failed to write frame", w.status.error()));
  co_return ok();
}

void Conn::startWrite(asio::const_buffer buf, IoHandler handler) {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  auto ex = ex_;
  asio::co_spawn(ex, writeForStream(std::move(self), buf, std::move(handler)), asio::detached);
}

Task<void> Conn::writeForStream(std::shared_ptr<Conn> self, asio::const_buffer buf, IoHandler handler) {
  Written w = co_await self->Write(std::span(static_cast<const std::byte*>(buf.data()), buf.size()));
  complete(self->ex_, std::move(handler),
           w.status ? boost::system::error_code() : platform::toErrorCode(w.status.error()), w.n);
}

// --- closing ---

std::optional<platform::StreamPtr> Conn::markClosed() {
  if (closed_) return std::nullopt;
  closed_ = true;
  const bool atEof = readErr_ && readErr_->is(platform::EofError());
  if (!readErr_) readErr_ = platform::ClosedError();
  std::vector<std::function<void()>> actions;
  // After the peer's end the payloads it sent stay readable.
  if (!atEof) actions = dropQueued();
  readNotify_.notify();
  platform::StreamPtr client = std::move(client_);
  runAll(actions);
  return client;
}

Task<Status> Conn::sendCloseFrame(platform::StreamPtr client) {
  Status result = ok();
  if (!relay_) {
    result = fail(NilRelayError());
  } else {
    frame f = headerFrame(kOptionClose);
    std::vector<std::byte> buf(kFixedFrameSize);
    auto encoded = f.bytes(std::span<std::byte>(buf));
    if (!encoded) {
      result = fail(Error::wrap("failed to create close frame", encoded.error()));
    } else {
      Written w = co_await relay_->writeControl(*encoded, kCloseFrameLimit);
      if (!w.status) result = fail(Error::wrap("failed to write close frame", w.status.error()));
    }
  }
  Status closed = client ? client->close() : ok();
  co_return result ? closed : result;
}

Task<Status> Conn::Close() {
  auto lock = co_await writeMu_.lock();
  auto client = markClosed();
  if (!client) co_return ok();
  co_return co_await sendCloseFrame(std::move(*client));
}

Status Conn::close() {
  auto client = markClosed();
  if (!client) return ok();
  if (!relay_) return (*client) ? (*client)->close() : ok();
  // The frame goes out after any write in progress, as with Close.
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  auto ex = ex_;
  platform::spawn(
      ex,
      [](std::shared_ptr<Conn> self, platform::StreamPtr client) -> Task<void> {
        auto lock = co_await self->writeMu_.lock();
        (void)co_await self->sendCloseFrame(std::move(client));
      }(std::move(self), std::move(*client)),
      "tunnel stream close");
  return ok();
}

}  // namespace qrytide::tunnel
