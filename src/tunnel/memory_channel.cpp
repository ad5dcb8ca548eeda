/*
 * Joins two pipes into one channel and hands its ends to two pools. Bytes written at one end are
 * read out of that pipe by a copy task, held in its buffer and written into the other pipe. A task
 * closes both of its streams when a read or write fails, and that ends the opposite direction too.
 */
#include "tunnel/memory_channel.h"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <vector>

#include "platform/pipe.h"
#include "platform/sync.h"

namespace qrytide::tunnel {

namespace {

// Larger than any one channel write of a pool.
constexpr std::size_t kCarryBuffer = 64 * 1024;

// One direction of a buffered channel.
platform::Task<void> carry(platform::StreamPtr from, platform::StreamPtr to) {
  std::vector<std::byte> buf(kCarryBuffer);
  for (;;) {
    auto n = co_await from->read(buf);
    if (!n) break;
    auto st = co_await to->write(std::span(buf).first(*n));
    if (!st) break;
  }
  (void)from->close();
  (void)to->close();
}

}  // namespace

std::pair<platform::StreamPtr, platform::StreamPtr> bufferedPipe(platform::Executor ex) {
  auto [a, b] = platform::makePipe(ex);
  auto [c, d] = platform::makePipe(ex);
  // Bytes written to a arrive at b, pass through this task to c and are read at d.
  platform::spawn(ex, carry(b, c), "memory channel");
  platform::spawn(ex, carry(c, b), "memory channel");
  return {a, d};
}

platform::Task<void> admitBoth(ConnPoolPtr first, platform::StreamPtr firstEnd, bool firstKeepAlive,
                               ConnPoolPtr second, platform::StreamPtr secondEnd) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto secondAdmitted = std::make_shared<platform::Event>();
  // The pool and stream are passed as arguments, not captured, so they live in the coroutine's own
  // frame after the lambda object is gone.
  platform::spawn(
      ex,
      [](ConnPoolPtr pool, platform::StreamPtr end, std::shared_ptr<platform::Event> done) -> platform::Task<void> {
        co_await pool->Pool(std::move(end), true, false);
        done->set();
      }(std::move(second), std::move(secondEnd), secondAdmitted),
      "channel admission");
  co_await first->Pool(std::move(firstEnd), true, firstKeepAlive);
  (void)co_await secondAdmitted->wait();
}

}  // namespace qrytide::tunnel
