#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

#include "support/async.h"
#include "support/stream_io.h"

namespace qrytide::platform {
namespace {

using namespace std::chrono_literals;
using testing::sleepFor;
using testing::startTask;
using testing::yieldLoop;
using testing::readText;
using testing::writeText;


// One read whose Result the test inspects by kind.
Task<Result<std::size_t>> readResult(StreamPtr s) {
  std::byte buf[8];
  co_return co_await s->read(buf);
}


class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  template <class T>
  T run(Task<T> t) {
    return loop.run(std::move(t));
  }
  Loop loop;
};

TEST_F(PipeTest, WriteCompletesOnlyWhenTheReaderHasTakenEveryByte) {
  run([&]() -> Task<void> {
    auto [a, b] = makePipe(loop.executor());
    auto w = startTask(loop.executor(), writeText(a, "0123456789"));
    co_await yieldLoop(20);
    EXPECT_FALSE(w->done()) << "nobody has read yet";

    // A write larger than the read buffer is delivered over several reads.
    EXPECT_EQ(co_await readText(b, 4), "0123");
    EXPECT_EQ(co_await readText(b, 4), "4567");
    co_await yieldLoop(20);
    EXPECT_FALSE(w->done()) << "two bytes are still untaken";
    EXPECT_EQ(co_await readText(b, 4), "89");
    EXPECT_EQ(co_await w->wait(), "ok");
  }());
}

TEST_F(PipeTest, OneReadReturnsBytesOfAtMostOneWrite) {
  run([&]() -> Task<void> {
    auto [a, b] = makePipe(loop.executor());
    auto w = startTask(loop.executor(), [](StreamPtr a) -> Task<std::string> {
      co_await a->write("abc");
      co_await a->write("def");
      co_return "ok";
    }(a));
    EXPECT_EQ(co_await readText(b, 64), "abc");
    EXPECT_EQ(co_await readText(b, 64), "def");
    EXPECT_EQ(co_await w->wait(), "ok");

    // The other direction works the same, and a read may come first.
    auto r = startTask(loop.executor(), readText(a, 64));
    co_await yieldLoop(5);
    EXPECT_EQ(co_await writeText(b, "back"), "ok");
    EXPECT_EQ(co_await r->wait(), "back");
    EXPECT_EQ(a->localAddress(), "pipe");
    EXPECT_EQ(b->remoteAddress(), "pipe");
  }());
}

// What each operation gives after one end is closed, whether it was already
// waiting when the close came or started afterwards.
TEST_F(PipeTest, CloseTable) {
  struct Case {
    bool onCloser;  // the operation runs on the end that closes
    bool isRead;
    bool pendingFirst;
    std::string want;
  };
  const std::string eof = "error: EOF";
  const std::string closed = "error: use of closed network connection";
  const Case cases[] = {
      {false, true, false, eof},    {false, true, true, eof},     {false, false, false, closed},
      {false, false, true, closed}, {true, true, false, closed},  {true, true, true, closed},
      {true, false, false, closed}, {true, false, true, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "onCloser=" << c.onCloser << " read=" << c.isRead
                                      << " pending=" << c.pendingFirst);
    std::string got = run([&]() -> Task<std::string> {
      auto [closer, other] = makePipe(loop.executor());
      StreamPtr target = c.onCloser ? closer : other;
      auto op = [&] { return c.isRead ? readText(target, 16) : writeText(target, "payload"); };
      if (!c.pendingFirst) {
        closer->close();
        co_return co_await op();
      }
      auto t = startTask(loop.executor(), op());
      co_await yieldLoop(5);
      EXPECT_FALSE(t->done());
      // The close comes from another task.
      asio::co_spawn(loop.executor(), [closer]() -> Task<void> {
        closer->close();
        co_return;
      }, asio::detached);
      co_return co_await t->wait();
    }());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PipeTest, ClosedErrorIsRecognisedByKind) {
  run([&]() -> Task<void> {
    auto [a, b] = makePipe(loop.executor());
    auto r = startTask(loop.executor(), readResult(a));
    co_await yieldLoop(3);
    EXPECT_TRUE(a->close());
    EXPECT_TRUE(a->close()) << "closing twice is harmless";
    auto res = co_await r->wait();
    CO_ASSERT_TRUE(!res);
    EXPECT_TRUE(res.error().is(ClosedError()));
    EXPECT_FALSE(a->canCloseWrite());
  }());
}

TEST_F(PipeTest, DeadlineReachesAWaitingReadAndALaterDeadlineLetsTheNextReadSucceed) {
  run([&]() -> Task<void> {
    auto [a, b] = makePipe(loop.executor());
    auto r = startTask(loop.executor(), readResult(a));
    co_await yieldLoop(3);
    a->setReadDeadline(std::chrono::steady_clock::now() + 20ms);  // set while the read already waits
    auto res = co_await r->wait();
    CO_ASSERT_TRUE(!res);
    EXPECT_EQ(res.error().message(), "i/o timeout");
    EXPECT_TRUE(res.error().timeout());

    // A passed deadline fails at once; a later one lets the next read through.
    EXPECT_EQ(co_await readText(a, 8), "error: i/o timeout");
    a->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto w = startTask(loop.executor(), writeText(b, "late"));
    EXPECT_EQ(co_await readText(a, 8), "late");
    EXPECT_EQ(co_await w->wait(), "ok");

    // Clearing the deadline while a read waits keeps it waiting past the
    // time the old deadline named.
    auto r2 = startTask(loop.executor(), readText(a, 8));
    co_await yieldLoop(3);
    a->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
    a->setReadDeadline(kNoDeadline);
    co_await sleepFor(100ms);
    CO_ASSERT_TRUE(!r2->done());
    EXPECT_EQ(co_await writeText(b, "x"), "ok");
    EXPECT_EQ(co_await r2->wait(), "x");
  }());
}

TEST_F(PipeTest, WriteDeadlineIsPerEndAndPerDirection) {
  run([&]() -> Task<void> {
    auto [a, b] = makePipe(loop.executor());
    a->setWriteDeadline(std::chrono::steady_clock::now() + 20ms);
    EXPECT_EQ(co_await writeText(a, "nobody reads"), "error: i/o timeout");
    // Neither a's reads nor b's writes are affected.
    auto r = startTask(loop.executor(), readText(a, 8));
    co_await sleepFor(30ms);
    EXPECT_FALSE(r->done());
    EXPECT_EQ(co_await writeText(b, "fine"), "ok");
    EXPECT_EQ(co_await r->wait(), "fine");
  }());
}

TEST_F(PipeTest, CancellationSlotAbortsOnlyTheOperationItBelongsTo) {
  run([&]() -> Task<void> {
    auto [a, b] = makePipe(loop.executor());
    asio::cancellation_signal sig;
    std::optional<boost::system::error_code> got;
    std::byte buf[8];
    a->async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(sig.slot(), [&](auto ec, std::size_t) {
                         got = ec;
                       }));
    co_await yieldLoop(3);
    sig.emit(asio::cancellation_type::terminal);
    co_await yieldLoop(3);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, asio::error::operation_aborted);

    // A stale emit on the same slot must not touch the next read.
    auto r = startTask(loop.executor(), readText(a, 8));
    co_await yieldLoop(3);
    sig.emit(asio::cancellation_type::terminal);
    co_await yieldLoop(3);
    EXPECT_FALSE(r->done());
    EXPECT_EQ(co_await writeText(b, "still"), "ok");
    EXPECT_EQ(co_await r->wait(), "still");
  }());
}

// A read parked when the loop goes away must not keep the pair alive (the
// sanitizer's leak check fails the run if it does).
TEST(Pipe, ParkedOperationsAreReleasedAtLoopShutdown) {
  Loop loop;
  loop.start();
  auto [a, b] = makePipe(loop.executor());
  // Both ends stay referenced only by the parked coroutines.
  asio::co_spawn(loop.executor(), [](StreamPtr a, StreamPtr b) -> Task<void> {
    std::byte buf[8];
    co_await a->read(buf);
  }(a, b), asio::detached);
  asio::co_spawn(loop.executor(), [](StreamPtr a) -> Task<void> { co_await a->write("never read"); }(a),
                 asio::detached);
  a.reset();
  b.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loop.stop();
}

}  // namespace
}  // namespace qrytide::platform
