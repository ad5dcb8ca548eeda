/*
 * Translates errors across the Asio boundary and supplies Stream's default operations. toErrorCode
 * and toError carry error kinds out and back, with a category of its own for closed, timeout and
 * unexpected EOF. The default reads and writes make the immediate attempt first and start an Asio
 * operation only when that gives no answer; write and readFull repeat such steps until the whole
 * buffer is done.
 */
#include "platform/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qrytide::platform {

namespace {
class StreamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "qrytide.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::closed: return ClosedError().text();
      case StreamErrc::timeout: return TimeoutError().text();
      case StreamErrc::unexpectedEof: return UnexpectedEofError().text();
    }
    // Reached for a value outside the enum, such as 0, since the codes start at 1.
    return "unknown stream error";
  }
};
}  // namespace

const boost::system::error_category& streamCategory() {
  // This category has no id, so it is compared by address: toError recognises the codes only
  // because there is one shared instance.
  static const StreamCategory cat;
  return cat;
}

boost::system::error_code makeErrorCode(StreamErrc e) {
  return {static_cast<int>(e), streamCategory()};
}

Error toError(const boost::system::error_code& ec) {
  // The category is checked first because numbers mean something only within it: 1 is closed here
  // but another error in the system category.
  if (ec.category() == streamCategory()) {
    switch (static_cast<StreamErrc>(ec.value())) {
      case StreamErrc::closed: return ClosedError();
      case StreamErrc::timeout: return TimeoutError();
      case StreamErrc::unexpectedEof: return UnexpectedEofError();
    }
  }
  if (ec == asio::error::eof) return EofError();
  if (ec == asio::error::operation_aborted) return CanceledError();
  if (ec == asio::error::timed_out) return TimeoutError();
  if (ec == asio::ssl::error::stream_truncated) return UnexpectedEofError();
  return Error(ec.message());
}

boost::system::error_code toErrorCode(const Error& e) {
  if (e.is(ErrorKind::closed)) return makeErrorCode(StreamErrc::closed);
  if (e.is(ErrorKind::timeout)) return makeErrorCode(StreamErrc::timeout);
  if (e.is(ErrorKind::unexpectedEof)) return makeErrorCode(StreamErrc::unexpectedEof);
  if (e.is(ErrorKind::eof)) return asio::error::eof;
  if (e.is(ErrorKind::canceled)) return asio::error::operation_aborted;
  // Other kinds have no matching code, so their text does not survive this conversion.
  return asio::error::fault;
}

Status Stream::closeWrite() { return fail("close-write is not supported on this connection"); }

Task<Stream::IoOutcome> Stream::readOnce(asio::mutable_buffer buf) {
  // An error is an answer too; only nullopt leads on to the Asio operation.
  if (auto now = tryReadNow(buf)) co_return *now;
  // as_tuple returns the error code as a value, where plain use_awaitable would throw it.
  auto [ec, n] = co_await async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, n};
}

Task<Stream::IoOutcome> Stream::writeOnce(asio::const_buffer buf) {
  if (auto now = tryWriteNow(buf)) co_return *now;
  auto [ec, n] = co_await async_write_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, n};
}

// read, writeSome and write try the stream at once themselves rather than
// through readOnce or writeOnce: a coroutine less for each call.
Task<Result<std::size_t>> Stream::read(std::span<std::byte> buf) {
  const asio::mutable_buffer b(buf.data(), buf.size());
  auto got = tryReadNow(b);
  if (!got) {
    auto [ec, n] = co_await async_read_some(b, asio::as_tuple(asio::use_awaitable));
    got = IoOutcome{ec, n};
  }
  if (got->first) co_return fail(toError(got->first));
  co_return got->second;
}

Task<Result<std::size_t>> Stream::readScatter(std::span<const asio::mutable_buffer> bufs) {
  for (const auto& b : bufs) {
    // Empty buffers are skipped, since a read into one could return 0 bytes although data is
    // there. Sizes 0, 8 and 16 give one read of at most 8 bytes.
    if (b.size() != 0) co_return co_await read(std::span(static_cast<std::byte*>(b.data()), b.size()));
  }
  co_return 0;
}

Task<std::pair<std::size_t, Status>> Stream::writeSome(std::span<const std::byte> buf) {
  const asio::const_buffer b(buf.data(), buf.size());
  auto put = tryWriteNow(b);
  if (!put) {
    auto [ec, n] = co_await async_write_some(b, asio::as_tuple(asio::use_awaitable));
    put = IoOutcome{ec, n};
  }
  // The count accompanies the error, so a caller can tell how much was written before the failure.
  if (put->first) co_return std::pair<std::size_t, Status>{put->second, fail(toError(put->first))};
  co_return std::pair<std::size_t, Status>{put->second, ok()};
}

// A stream that takes bytes at once (tryWriteNow) writes them as its
// writeSome would, so the part it takes needs no writeSome call.
Task<Status> Stream::write(std::span<const std::byte> buf) {
  while (!buf.empty()) {
    std::size_t n = 0;
    if (auto now = tryWriteNow(asio::const_buffer(buf.data(), buf.size()))) {
      if (now->first) co_return fail(toError(now->first));
      n = now->second;
    } else {
      auto [some, st] = co_await writeSome(buf);
      if (!st) co_return st;
      n = some;
    }
    // A count of 0 would repeat the loop without progress, and one above the size would make
    // subspan undefined. With 10 bytes left and 4 taken, the next round gets 6.
    if (n == 0 || n > buf.size()) co_return fail("short write");
    buf = buf.subspan(n);
  }
  co_return ok();
}

Task<Status> Stream::write(std::string_view text) {
  // Only a view is passed on, so the characters must stay alive until the task completes.
  return write(std::as_bytes(std::span(text.data(), text.size())));
}

Task<Status> readFull(Stream& s, std::span<std::byte> buf) {
  for (std::size_t got = 0; got < buf.size();) {
    // The span is not empty inside the loop, so by read's contract each round gains at least one
    // byte or fails.
    auto n = co_await s.read(buf.subspan(got));
    if (!n) {
      // Of 8 bytes wanted, an end after 5 is unexpected EOF; with got still 0, plain EOF passes
      // through below.
      if (got > 0 && n.error().kind() == ErrorKind::eof) co_return fail(UnexpectedEofError());
      co_return fail(std::move(n).error());
    }
    got += *n;
  }
  co_return ok();
}

}  // namespace qrytide::platform
