#include "tunnel/writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "support/async.h"

namespace qrytide::tunnel {
namespace {

using namespace std::chrono_literals;
using platform::Deadline;
using platform::kNoDeadline;
using platform::StreamPtr;
using platform::Task;
using testing::sleepFor;
using testing::startTask;
using testing::yieldLoop;

Deadline in(std::chrono::milliseconds d) { return platform::steadyClock().now() + d; }

std::string outcome(const Written& w) {
  return w.status ? "ok " + std::to_string(w.n) : std::to_string(w.n) + " " + w.status.error().message();
}

// Reads n frames from the peer end of the pipe, joined by commas; each read
// of the unbuffered pipe returns the bytes of one request.
Task<std::string> readFrames(StreamPtr r, int n) {
  std::string got;
  std::string buf(8192, '\0');
  r->setReadDeadline(platform::steadyClock().now() + 10s);  // a broken case fails instead of hanging
  for (int i = 0; i < n; ++i) {
    auto k = co_await r->read(std::as_writable_bytes(std::span(buf)));
    if (!got.empty()) got += ",";
    if (!k) {
      got += "error: " + k.error().message();
      break;
    }
    got.append(buf.data(), *k);
  }
  co_return got;
}

// A writer over one end of a pipe; the test reads the other end when it
// wants the channel to drain. Frame texts live in `frames` until the end.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  void TearDown() override {
    loop.run([&]() -> Task<void> { (void)co_await writer->Close(); }());
  }

  void run(std::function<Task<void>()> body) {
    loop.run([&]() -> Task<void> {
      auto [w, r] = platform::makePipe(co_await boost::asio::this_coro::executor);
      writer = NewMutexConn(w);
      peer = r;
      co_await body();
    }());
  }

  std::span<const std::byte> frame(std::string text) {
    frames.push_back(std::move(text));
    return std::as_bytes(std::span(frames.back()));
  }

  using Pending = std::shared_ptr<testing::Started<Written>>;
  Pending data(std::string text, Deadline d = kNoDeadline) {
    return startTask(loop.executor(), writer->writeDataDeadline(frame(std::move(text)), d));
  }
  Pending control(std::string text, std::chrono::nanoseconds limit = 0ns) {
    return startTask(loop.executor(), writer->writeControl(frame(std::move(text)), limit));
  }
  Pending submit(WriteRequestPtr req) { return startTask(loop.executor(), writer->submit(std::move(req))); }
  WriteRequestPtr request(std::string text, bool control, Deadline d) {
    return std::make_shared<physicalWriteRequest>(frame(std::move(text)), control, 0ns, d);
  }

  platform::Loop loop;
  MutexConnPtr writer;
  StreamPtr peer;
  std::deque<std::string> frames;
};

TEST_F(WriterTest, ControlFramesOvertakeQueuedDataEachQueueInOrder) {
  run([&]() -> Task<void> {
    std::vector<Pending> all{data("d0")};  // taken by the writer at once, then stuck
    co_await yieldLoop(5);
    for (const char* t : {"d1", "d2", "d3"}) all.push_back(data(t));
    co_await yieldLoop(5);
    for (const char* t : {"c1", "c2"}) all.push_back(control(t));
    co_await yieldLoop(5);
    all.push_back(data("d4"));

    EXPECT_EQ(co_await readFrames(peer, 7), "d0,c1,c2,d1,d2,d3,d4");
    for (auto& p : all) EXPECT_EQ(outcome(co_await p->wait()), "ok 2");
  });
}

TEST_F(WriterTest, DeadlinePassingInTheQueueSkipsTheRequestAndKeepsTheChannel) {
  run([&]() -> Task<void> {
    auto d0 = data("d0");
    co_await yieldLoop(5);
    auto d1 = data("d1", in(20ms));
    EXPECT_EQ(outcome(co_await d1->wait()), "0 i/o timeout");
    EXPECT_FALSE(d0->done());
    auto d2 = data("d2");

    EXPECT_EQ(co_await readFrames(peer, 2), "d0,d2");
    EXPECT_EQ(outcome(co_await d0->wait()), "ok 2");
    EXPECT_EQ(outcome(co_await d2->wait()), "ok 2");
    EXPECT_FALSE(writer->isClosed());
  });
}

TEST_F(WriterTest, MovingTheDeadlineOfAQueuedRequest) {
  run([&]() -> Task<void> {
    auto d0 = data("d0");
    co_await yieldLoop(5);

    // Later: it outlives its first deadline and is written.
    auto later = request("later", false, in(200ms));
    auto pLater = submit(later);
    co_await yieldLoop(5);
    later->updateDeadline(in(10s));
    // Into the past: given up at once.
    auto past = request("past", false, in(10s));
    auto pPast = submit(past);
    co_await yieldLoop(5);
    past->updateDeadline(in(-1ms));
    EXPECT_EQ(outcome(co_await pPast->wait()), "0 i/o timeout");

    co_await sleepFor(400ms);
    EXPECT_FALSE(pLater->done());
    EXPECT_EQ(co_await readFrames(peer, 2), "d0,later");
    EXPECT_EQ(outcome(co_await pLater->wait()), "ok 5");
    EXPECT_EQ(outcome(co_await d0->wait()), "ok 2");
  });
}

// However the running write fails, it shuts the channel down: part of a
// frame may be on the wire. Everything queued fails with the same error.
TEST_F(WriterTest, FatalWriteFailsEveryQueuedRequestAndClosesTheChannel) {
  enum class How { deadlinePasses, controlLimit, deadlineMovedIntoPast, peerCloses };
  struct Case {
    const char* name;
    How how;
    std::string error;
  };
  const Case cases[] = {
      {"deadline passes while writing", How::deadlinePasses, "i/o timeout"},
      {"control time limit passes while writing", How::controlLimit, "i/o timeout"},
      {"deadline moved into the past while writing", How::deadlineMovedIntoPast, "i/o timeout"},
      {"peer goes away", How::peerCloses, "use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      // The deadline is far enough for the write to have started by then.
      auto running = request("d0", false, c.how == How::deadlinePasses ? in(200ms) : kNoDeadline);
      Pending d0 = c.how == How::controlLimit ? control("c0", 30ms) : submit(running);
      co_await yieldLoop(5);
      auto d1 = data("d1");
      auto c1 = control("c1");
      co_await yieldLoop(5);
      if (c.how == How::deadlineMovedIntoPast) running->updateDeadline(in(-1ms));
      if (c.how == How::peerCloses) (void)peer->close();

      EXPECT_EQ(outcome(co_await d0->wait()), "0 " + c.error);
      EXPECT_EQ(outcome(co_await d1->wait()), "0 " + c.error);
      EXPECT_EQ(outcome(co_await c1->wait()), "0 " + c.error);
      EXPECT_TRUE(writer->isClosed());
      EXPECT_EQ(outcome(co_await writer->writeControl(frame("late"), 0ns)), "0 " + c.error);
      if (c.how != How::peerCloses) {
        EXPECT_EQ(co_await readFrames(peer, 1), "error: EOF");
      }
    });
  }
}

TEST_F(WriterTest, ControlTimeLimitCountsFromTheStartOfItsWrite) {
  run([&]() -> Task<void> {
    auto d0 = data("d0");
    co_await yieldLoop(5);
    auto c1 = control("c1", 200ms);
    co_await sleepFor(400ms);  // c1 has waited past its limit, but has not started
    EXPECT_FALSE(c1->done());
    EXPECT_EQ(co_await readFrames(peer, 2), "d0,c1");
    EXPECT_EQ(outcome(co_await c1->wait()), "ok 2");
    EXPECT_FALSE(writer->isClosed());
  });
}

TEST_F(WriterTest, RemovingTheDeadlineOfARunningWrite) {
  run([&]() -> Task<void> {
    auto req = request("d0", false, in(200ms));
    auto d0 = submit(req);
    co_await yieldLoop(5);
    req->updateDeadline(kNoDeadline);
    co_await sleepFor(400ms);
    EXPECT_FALSE(d0->done());
    EXPECT_EQ(co_await readFrames(peer, 1), "d0");
    EXPECT_EQ(outcome(co_await d0->wait()), "ok 2");
  });
}

// A stream may move the deadline of its request after the writer finished it
// but before its submit returned; that must not reach the next write.
TEST_F(WriterTest, MovedDeadlineOfAFinishedRequestNeverReachesALaterWrite) {
  run([&]() -> Task<void> {
    auto first = request("d0", false, in(10s));
    auto d0 = submit(first);
    EXPECT_EQ(co_await readFrames(peer, 1), "d0");
    first->updateDeadline(in(-1s));  // the writer is done with it; its submitter may not be
    EXPECT_EQ(outcome(co_await d0->wait()), "ok 2");
    first->updateDeadline(in(-1s));

    auto d1 = data("d1");
    co_await yieldLoop(5);
    auto c1 = control("c1");
    EXPECT_EQ(co_await readFrames(peer, 2), "d1,c1");
    EXPECT_EQ(outcome(co_await d1->wait()), "ok 2");
    EXPECT_EQ(outcome(co_await c1->wait()), "ok 2");
    EXPECT_FALSE(writer->isClosed());
  });
}

// With the writer stuck, a full queue holds its limit of requests (a request
// given up by its submitter still takes its place); the next submission waits
// for room, and that wait ignores its deadline.
TEST_F(WriterTest, FullQueueBlocksTheNextSubmissionUntilTheWriterTakesOne) {
  for (bool isControl : {false, true}) {
    SCOPED_TRACE(isControl ? "control" : "data");
    const std::size_t limit = isControl ? kControlQueueLimit : kDataQueueLimit;
    run([&]() -> Task<void> {
      auto stuck = data("stuck");
      co_await yieldLoop(5);
      std::vector<Pending> queued;
      for (std::size_t i = 0; i + 1 < limit; ++i) queued.push_back(submit(request("q", isControl, kNoDeadline)));
      auto last = submit(request("x", isControl, in(-1ms)));  // fits, then gives up at once
      auto blocked = submit(request("y", isControl, in(-1ms)));
      co_await yieldLoop(20);
      EXPECT_EQ(outcome(co_await last->wait()), "0 i/o timeout");
      EXPECT_FALSE(blocked->done());

      (void)co_await readFrames(peer, 1);  // the writer takes the next request: room for one
      EXPECT_EQ(outcome(co_await blocked->wait()), "0 i/o timeout");
      (void)co_await writer->Close();
      for (auto& q : queued) (void)co_await q->wait();
    });
  }
}

TEST_F(WriterTest, CloseFailsQueuedRequestsAndReturnsTheStoredCloseResult) {
  run([&]() -> Task<void> {
    auto d0 = data("d0");
    co_await yieldLoop(5);
    auto d1 = data("d1");
    auto c1 = control("c1", 10s);
    co_await yieldLoop(5);
    auto closed = co_await writer->Close();
    EXPECT_TRUE(closed);
    for (auto* p : {&d0, &d1, &c1}) {
      EXPECT_EQ(outcome(co_await (*p)->wait()), "0 use of closed network connection");
    }
    EXPECT_EQ(outcome(co_await writer->writeDataDeadline(frame("late"), kNoDeadline)),
              "0 use of closed network connection");
    EXPECT_TRUE(co_await writer->Close());
    EXPECT_EQ(co_await readFrames(peer, 1), "error: EOF");
  });
}

TEST_F(WriterTest, ConnectionInterfaceWritesDataAndReadsTheChannel) {
  run([&]() -> Task<void> {
    auto w = startTask(loop.executor(), [](MutexConnPtr m) -> Task<std::string> {
      auto st = co_await m->write(std::string_view("hello"));
      co_return st ? "ok" : st.error().message();
    }(writer));
    EXPECT_EQ(co_await readFrames(peer, 1), "hello");
    EXPECT_EQ(co_await w->wait(), "ok");

    auto back = startTask(loop.executor(), [](StreamPtr p) -> Task<std::string> {
      auto st = co_await p->write(std::string_view("reply"));
      co_return st ? "ok" : st.error().message();
    }(peer));
    EXPECT_EQ(co_await readFrames(writer, 1), "reply");
    EXPECT_EQ(co_await back->wait(), "ok");
    EXPECT_EQ(writer->remoteAddress(), "pipe");
  });
}

TEST(MutexConnWithoutChannel, EveryOperationFails) {
  platform::Loop loop;
  loop.start();
  loop.run([]() -> Task<void> {
    auto w = NewMutexConn(nullptr);
    std::byte b[4]{};
    EXPECT_EQ(outcome(co_await w->writeControl(b, 0ns)), "0 underlying connection is nil");
    EXPECT_EQ(outcome(co_await w->writeDataDeadline(b, kNoDeadline)), "0 underlying connection is nil");
    auto closed = co_await w->Close();
    EXPECT_EQ(closed ? "" : closed.error().message(), "underlying connection is nil");
    EXPECT_FALSE(co_await w->read(b));
    EXPECT_EQ(w->localAddress(), "");
    EXPECT_EQ(w->remoteAddress(), "");
  }());
}

}  // namespace
}  // namespace qrytide::tunnel
