#include "tunnel/relay_io.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <functional>
#include <string>
#include <vector>
#include <boost/asio/detached.hpp>

#include "platform/pipe.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "tunnel/metric.h"

namespace qrytide::tunnel {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Status;
using platform::StreamPtr;
using platform::Task;
using testing::sleepFor;
using testing::startTask;
using testing::yieldLoop;
namespace asio = boost::asio;

// A connection whose writes and reads follow a script, for the cases real
// connections cannot produce (impossible counts, zero-byte writes).
class ScriptStream final : public platform::Stream {
 public:
  struct Step {
    std::size_t n;  // bytes the call claims
    boost::system::error_code ec;
  };
  explicit ScriptStream(platform::Executor ex) : ex_(std::move(ex)) {}

  std::function<Step(std::size_t offered)> onWrite;
  std::deque<Step> reads;  // each read fills n bytes of 'r', then reports ec
  std::string written;
  int writeCalls = 0;
  bool closed = false;
  bool writeClosed = false;
  bool halfClose = false;

  executor_type get_executor() override { return ex_; }
  platform::Status close() override {
    closed = true;
    return platform::ok();
  }
  bool canCloseWrite() const override { return halfClose; }
  platform::Status closeWrite() override {
    writeClosed = true;
    return platform::ok();
  }
  std::string localAddress() const override { return "script"; }
  std::string remoteAddress() const override { return "script"; }
  void setReadDeadline(platform::Deadline) override {}
  void setWriteDeadline(platform::Deadline) override {}

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler h) override {
    Step s = reads.empty() ? Step{0, asio::error::eof} : reads.front();
    if (!reads.empty()) reads.pop_front();
    std::memset(buf.data(), 'r', std::min(s.n, buf.size()));
    asio::post(ex_, [h = std::move(h), s]() mutable { std::move(h)(s.ec, s.n); });
  }
  void startWrite(asio::const_buffer buf, IoHandler h) override {
    ++writeCalls;
    Step s = onWrite(buf.size());
    written.append(static_cast<const char*>(buf.data()), std::min(s.n, buf.size()));
    asio::post(ex_, [h = std::move(h), s]() mutable { std::move(h)(s.ec, s.n); });
  }

 private:
  platform::Executor ex_;
};

std::span<const std::byte> spanOf(const std::string& s) { return std::as_bytes(std::span(s)); }

std::string describe(const Written& w) {
  return std::to_string(w.n) + (w.status ? "" : " " + w.status.error().message());
}

class RelayIoTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  void run(std::function<Task<void>()> body) {
    loop.run([&]() -> Task<void> { co_await body(); }());
  }
  platform::Loop loop;
};

TEST_F(RelayIoTest, WriteFull) {
  using Step = ScriptStream::Step;
  struct Case {
    const char* name;
    std::function<Step(std::size_t)> onWrite;
    std::string want;  // bytes written and the error
    int calls;
  };
  const Case cases[] = {
      {"three bytes per call", [](std::size_t k) { return Step{std::min<std::size_t>(k, 3), {}}; }, "10", 4},
      {"all at once", [](std::size_t k) { return Step{k, {}}; }, "10", 1},
      {"claims more than offered", [](std::size_t k) { return Step{k + 1, {}}; }, "0 invalid write count 11", 1},
      {"takes nothing, says nothing", [](std::size_t) { return Step{0, {}}; }, "0 short write", 1},
      {"error after some bytes",
       [](std::size_t k) { return k == 10 ? Step{4, {}} : Step{2, asio::error::connection_reset}; },
       "6 " + platform::toError(asio::error::connection_reset).message(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto s = std::make_shared<ScriptStream>(loop.executor());
      s->onWrite = c.onWrite;
      const std::string data = "0123456789";
      EXPECT_EQ(describe(co_await writeFull(*s, spanOf(data))), c.want);
      EXPECT_EQ(s->writeCalls, c.calls);
      EXPECT_FALSE(s->closed);
    });
  }
  run([&]() -> Task<void> {
    auto s = std::make_shared<ScriptStream>(loop.executor());
    s->onWrite = [](std::size_t) { return ScriptStream::Step{0, {}}; };
    EXPECT_EQ(describe(co_await writeFull(*s, {})), "0");
    EXPECT_EQ(s->writeCalls, 0);
    // writeFullConn closes the connection when the write fails.
    EXPECT_EQ(describe(co_await writeFullConn(*s, spanOf("x"))), "0 short write");
    EXPECT_TRUE(s->closed);
  });
}

Task<std::string> readAll(StreamPtr s, std::vector<std::size_t>* sizes = nullptr) {
  std::string out;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await s->read(buf);
    if (!r) co_return out + "|" + r.error().message();
    if (sizes) sizes->push_back(*r);
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// Runs RelayConnEx beside the test; its value is set once the relay returns.
std::shared_ptr<testing::Started<bool>> startRelay(platform::Executor ex, StreamPtr a, StreamPtr b, bool closeBoth) {
  return startTask(ex, [](StreamPtr a, StreamPtr b, bool closeBoth) -> Task<bool> {
    co_await RelayConnEx(a, b, closeBoth);
    co_return true;
  }(std::move(a), std::move(b), closeBoth));
}

enum class Link { pipe, tcp };

// A connected pair (user end, relay end): an in-memory pipe, or a loopback TCP
// connection (dialled end, accepted end).
Task<std::pair<StreamPtr, StreamPtr>> connectEnds(platform::Executor ex, Link kind) {
  if (kind == Link::pipe) co_return platform::makePipe(ex);
  auto listener = platform::listenTcp(ex, "127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().message());
  auto dialled = co_await platform::dialTcp((*listener)->address(), 5s);
  if (!dialled) throw std::runtime_error(dialled.error().message());
  auto accepted = co_await (*listener)->accept();
  if (!accepted) throw std::runtime_error(accepted.error().message());
  (void)(*listener)->close();
  co_return std::pair{*dialled, *accepted};
}

std::string closedText() { return platform::ClosedError().message(); }

// a: [aUser | aEnd] <-relay-> [bEnd | bUser] :b, both links of one kind. The
// end of a's input reaches b as close-write where b has one (TCP), so b can
// still answer; a pipe end has none, so it is closed and b's answer fails.
TEST_F(RelayIoTest, CopiesBothWaysInPayloadSizedReadsAndEndsByTheDestinationsKind) {
  struct Case {
    const char* name;
    Link link;
    bool closeBoth;
    std::string lateWrite;  // b's write after a's input ended
    std::string lateRead;   // what aUser then reads ("" not checked: a pipe user closed itself)
    std::string endRead;    // a read on aEnd once the relay has returned
  };
  const Case cases[] = {
      {"pipe", Link::pipe, false, closedText(), "", "|" + closedText()},
      {"tcp", Link::tcp, false, "ok", "late|EOF", "|EOF"},
      {"tcp, closeBoth", Link::tcp, true, "ok", "late|EOF", "|" + closedText()},
  };
  std::string big(10000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto ex = loop.executor();
      auto [aUser, aEnd] = co_await connectEnds(ex, c.link);
      auto [bUser, bEnd] = co_await connectEnds(ex, c.link);
      auto relay = startRelay(ex, aEnd, bEnd, c.closeBoth);

      // b -> a first.
      auto pong = startTask(ex, [](StreamPtr s) -> Task<bool> { co_return bool(co_await s->write("pong")); }(bUser));
      std::vector<std::byte> four(4);
      Status got = co_await platform::readFull(*aUser, four);
      EXPECT_TRUE(got && std::memcmp(four.data(), "pong", 4) == 0);
      EXPECT_TRUE(co_await pong->wait());

      std::vector<std::size_t> sizes;
      auto toB = startTask(ex, readAll(bUser, &sizes));
      auto wrote = startTask(ex, [](StreamPtr s, std::string data) -> Task<std::string> {
        auto st = co_await s->write(data);
        if (!st) co_return st.error().message();
        st = s->canCloseWrite() ? s->closeWrite() : s->close();
        co_return st ? "ok" : st.error().message();
      }(aUser, big));
      EXPECT_EQ(co_await wrote->wait(), "ok");
      EXPECT_EQ(co_await toB->wait(), big + "|EOF");
      if (c.link == Link::pipe) {
        // One read of an unbuffered pipe is one relayed read: the first fills
        // the one-frame buffer, which then grows and takes the rest at once.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{kRelayBufferSize, big.size() - kRelayBufferSize}));
      }

      auto late = co_await bUser->write("late");
      EXPECT_EQ(late ? "ok" : late.error().message(), c.lateWrite);
      if (!c.lateRead.empty()) {
        auto toA = startTask(ex, readAll(aUser));
        EXPECT_TRUE(bUser->closeWrite());
        EXPECT_EQ(co_await toA->wait(), c.lateRead);
      }
      EXPECT_TRUE(co_await relay->wait());
      std::vector<std::byte> one(1);
      auto after = co_await aEnd->read(one);
      EXPECT_EQ(after ? "data" : "|" + after.error().message(), c.endRead);
      for (auto* s : {&aUser, &aEnd, &bUser, &bEnd}) (void)(*s)->close();
    });
  }
}

TEST_F(RelayIoTest, AFailingDirectionClosesBothAtOnce) {
  for (Link link : {Link::pipe, Link::tcp}) {
    SCOPED_TRACE(link == Link::pipe ? "pipe" : "tcp");
    run([&]() -> Task<void> {
      auto ex = loop.executor();
      auto [aUser, aEnd] = co_await connectEnds(ex, link);
      auto [bUser, bEnd] = co_await connectEnds(ex, link);
      auto relay = startRelay(ex, aEnd, bEnd, false);
      auto fromA = startTask(ex, readAll(aUser));
      auto fromB = startTask(ex, readAll(bUser));
      co_await yieldLoop(5);
      aEnd->setReadDeadline(platform::steadyClock().now());  // the a -> b read fails with a timeout
      // Both relay ends are closed, not half-closed: each user reads the end
      // of input, and its writes then fail.
      EXPECT_EQ(co_await fromA->wait(), "|EOF");
      EXPECT_EQ(co_await fromB->wait(), "|EOF");
      EXPECT_TRUE(co_await relay->wait());
      for (auto* s : {&aEnd, &bEnd}) {
        std::vector<std::byte> one(1);
        auto r = co_await (*s)->read(one);
        EXPECT_TRUE(!r && r.error().is(platform::ErrorKind::closed));
      }
      for (auto* s : {&aUser, &aEnd, &bUser, &bEnd}) (void)(*s)->close();
    });
  }
}

TEST_F(RelayIoTest, HalfCloseAndCloseBothWithScriptedEnds) {
  // Both sides end cleanly: each direction half-closes its destination, and
  // only closeBoth closes them fully.
  for (bool closeBoth : {false, true}) {
    SCOPED_TRACE(closeBoth ? "closeBoth" : "half-close only");
    run([&]() -> Task<void> {
      auto a = std::make_shared<ScriptStream>(loop.executor());
      auto b = std::make_shared<ScriptStream>(loop.executor());
      for (auto* s : {a.get(), b.get()}) {
        s->halfClose = true;
        s->onWrite = [](std::size_t k) { return ScriptStream::Step{k, {}}; };
      }
      a->reads = {{10, {}}};  // then EOF
      b->reads = {{3, {}}, {2, {}}};
      co_await RelayConnEx(a, b, closeBoth);
      EXPECT_EQ(b->written, std::string(10, 'r'));
      EXPECT_EQ(a->written, std::string(5, 'r'));
      EXPECT_TRUE(a->writeClosed);
      EXPECT_TRUE(b->writeClosed);
      EXPECT_EQ(a->closed, closeBoth);
      EXPECT_EQ(b->closed, closeBoth);
    });
  }
  // A write failure in one direction closes both.
  run([&]() -> Task<void> {
    auto a = std::make_shared<ScriptStream>(loop.executor());
    auto b = std::make_shared<ScriptStream>(loop.executor());
    a->halfClose = b->halfClose = true;
    a->onWrite = [](std::size_t k) { return ScriptStream::Step{k, {}}; };
    b->onWrite = [](std::size_t) { return ScriptStream::Step{0, asio::error::broken_pipe}; };
    a->reads = {{10, {}}};
    co_await RelayConnEx(a, b, false);
    EXPECT_TRUE(a->closed);
    EXPECT_TRUE(b->closed);
  });
}

// The next n buffered bytes of a read-ahead buffer as text ("" when fewer are there).
std::string peekText(const ReadAhead& in, std::size_t n) {
  auto b = in.peek(n);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A peer end for connRelayRead: sends its chunks with pauses, then closes or
// stays silent.
Task<void> feed(StreamPtr s, std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks, bool closeAfter) {
  for (auto& [pause, text] : chunks) {
    co_await sleepFor(pause);
    if (!co_await s->write(text)) co_return;
  }
  if (closeAfter) (void)s->close();
}

TEST_F(RelayIoTest, ConnRelayReadWindowsAndEnds) {
  constexpr auto w = 200ms;
  enum class Kind { none, maxTimeouts, unexpectedEof, eof, other };
  struct Case {
    const char* name;
    std::size_t n;
    int maxIdle;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
    bool closeAfter;
    std::string want;
    Kind kind;
    int minTimeouts;  // timeouts counted in the metric, at least
  };
  const std::string s20(20, 'h'), s32(32, 'i');
  const Case cases[] = {
      {"whole header at once", 52, 1, {{0ms, s20 + s32}}, false, "", Kind::none, 0},
      {"header in two writes", 52, 1, {{0ms, s20}, {10ms, s32}}, false, "", Kind::none, 0},
      {"silent, one window", 52, 1, {}, false, "max successive timesout reached", Kind::maxTimeouts, 1},
      {"silent, three windows", 52, 3, {}, false, "max successive timesout reached", Kind::maxTimeouts, 3},
      {"20 of 52 then silence", 52, 1, {{0ms, s20}}, false, "timeout after partial read: got 20 of 52 bytes",
       Kind::other, 2},
      {"trickle outlasting a window never idles", 6, 1,
       {{0ms, "a"}, {50ms, "b"}, {50ms, "c"}, {50ms, "d"}, {50ms, "e"}, {50ms, "f"}}, false, "", Kind::none, 0},
      {"end between attempts", 52, 3, {{0ms, s20}, {300ms, ""}}, true, "EOF", Kind::eof, 1},
      {"end inside an attempt", 52, 3, {{0ms, s20}}, true,
       "partial read 20 bytes on non-timeout error: unexpected EOF", Kind::unexpectedEof, 0},
      {"end before anything", 52, 3, {}, true, "EOF", Kind::eof, 0},
  };
  // Straight from the stream, and into a read-ahead buffer in front of it.
  for (bool ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? " (read-ahead)" : ""));
      run([&]() -> Task<void> {
        auto ex = loop.executor();
        auto [reader, writer] = platform::makePipe(ex);
        ConnMetric metric("pipe", {});
        asio::co_spawn(ex, feed(writer, c.chunks, c.closeAfter), asio::detached);
        std::vector<std::byte> buf(4096);
        ReadAhead in(*reader);
        platform::Status st = platform::ok();
        if (ahead) {
          st = co_await connRelayFill(in, 0, c.n, c.maxIdle, w, &metric);
          auto filled = in.peek(c.n);
          std::copy(filled.begin(), filled.end(), buf.begin());
        } else {
          st = co_await connRelayRead(*reader, buf, c.n, c.maxIdle, w, &metric);
        }
        EXPECT_EQ(st ? "" : st.error().message(), c.want);
        Kind kind = st                                              ? Kind::none
                    : st.error().is(MaxSuccessiveTimeoutsError())   ? Kind::maxTimeouts
                    : st.error().is(platform::ErrorKind::unexpectedEof) ? Kind::unexpectedEof
                    : st.error().is(platform::ErrorKind::eof)        ? Kind::eof
                                                                    : Kind::other;
        EXPECT_EQ(kind, c.kind);
        EXPECT_GE(metric.NumTimeouts(), c.minTimeouts);
        if (st) {
          std::string sent;
          for (auto& chunk : c.chunks) sent += chunk.second;
          EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), c.n), sent);
        }
        (void)writer->close();
        (void)reader->close();
      });
    }
  }
}

// One write carrying a header and a body: one channel read buffers both, and
// the body is then there without another read.
TEST_F(RelayIoTest, ReadAheadServesLaterFillsFromOneChannelRead) {
  run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto [reader, writer] = platform::makePipe(ex);
    const std::string head(52, 'h'), body = "0123456789";
    asio::co_spawn(ex, feed(writer, {{0ms, head + body}}, false), asio::detached);
    ReadAhead in(*reader);
    EXPECT_TRUE(co_await connRelayFill(in, 0, 52, 1, 200ms, nullptr));
    EXPECT_EQ(peekText(in, 52), head);
    EXPECT_EQ(in.buffered(), 62u);
    EXPECT_TRUE(co_await connRelayFill(in, 52, 10, 1, 50ms, nullptr));
    EXPECT_EQ(peekText(in, 62).substr(52), body);
    in.consume(62);
    auto st = co_await connRelayFill(in, 0, 5, 1, 50ms, nullptr);
    EXPECT_TRUE(!st && st.error().is(MaxSuccessiveTimeoutsError()));
    (void)writer->close();
    (void)reader->close();
  });
}

// A read that fills the small buffer makes it the busy size once it is
// empty; bytes of a frame left at the end of the buffer move to its front
// when the rest of the frame does not fit behind them.
TEST_F(RelayIoTest, ReadAheadGrowsWhenFilledAndKeepsAPartialFrameWhenItMakesRoom) {
  run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto [reader, writer] = platform::makePipe(ex);
    const std::size_t small = ReadAhead::kCapacity, busy = ReadAhead::kBusyCapacity;
    const std::string full(small, 'f'), nearlyFull(busy - 10, 'a'), rest(100, 'b');
    asio::co_spawn(ex, feed(writer, {{0ms, full}, {0ms, nearlyFull}, {20ms, rest}}, false), asio::detached);
    ReadAhead in(*reader);
    EXPECT_TRUE(co_await connRelayFill(in, 0, small, 1, 200ms, nullptr));
    EXPECT_EQ(in.capacity(), small);
    in.consume(small);
    EXPECT_TRUE(co_await connRelayFill(in, 0, busy - 10, 1, 200ms, nullptr));
    EXPECT_EQ(in.capacity(), busy);
    in.consume(busy - 20);
    EXPECT_TRUE(co_await connRelayFill(in, 0, 60, 1, 200ms, nullptr));
    EXPECT_EQ(peekText(in, 110), std::string(10, 'a') + rest);
    (void)writer->close();
    (void)reader->close();
  });
}

// A fill asked to keep consumed bytes carries the buffered rest of a frame
// over to the other buffer instead of moving it over them, so a view of the
// frames before stays as it was; the caller's hook runs before the fill
// waits for the channel.
TEST_F(RelayIoTest, ReadAheadKeepsConsumedBytesThroughAFillThatMakesRoom) {
  run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto [reader, writer] = platform::makePipe(ex);
    const std::size_t small = ReadAhead::kCapacity;
    const std::string frames(small - 4, 'a');
    asio::co_spawn(ex, feed(writer, {{0ms, frames + "head"}, {20ms, "tail"}}, false), asio::detached);
    ReadAhead in(*reader);
    EXPECT_TRUE(co_await connRelayFill(in, 0, small, 1, 200ms, nullptr));
    const auto held = in.peek(frames.size());
    in.consume(held.size());
    const std::uint64_t before = in.generation();
    int waits = 0;
    in.beforeWait([&] { ++waits; });
    in.keepConsumed(true);
    EXPECT_TRUE(co_await connRelayFill(in, 0, 8, 1, 200ms, nullptr));
    EXPECT_EQ(peekText(in, 8), "headtail");
    EXPECT_NE(in.generation(), before);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), frames);
    EXPECT_EQ(waits, 1);
    (void)writer->close();
    (void)reader->close();
  });
}

TEST_F(RelayIoTest, ConnRelayReadArgumentsCheckedFirst) {
  run([&]() -> Task<void> {
    auto s = std::make_shared<ScriptStream>(loop.executor());  // any read would fail the test with EOF
    std::vector<std::byte> buf(10);
    EXPECT_TRUE(co_await connRelayRead(*s, buf, 0, 1, 1ms, nullptr));
    auto st = co_await connRelayRead(*s, buf, 52, 1, 1ms, nullptr);
    EXPECT_EQ(st ? "" : st.error().message(), "buffer too small: need 52, got 10");
  });
}

TEST(IsTimeoutError, Classification) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"deadline", platform::TimeoutError(), true},
      {"wrapped deadline", Error::wrap("failed to write frame", platform::TimeoutError()), true},
      {"network timeout", platform::toError(asio::error::timed_out), true},
      {"ETIMEDOUT", platform::toError(boost::system::error_code(ETIMEDOUT, boost::system::system_category())), true},
      {"wrapped ETIMEDOUT",
       Error::wrap("dial", platform::toError(boost::system::error_code(ETIMEDOUT, boost::system::system_category()))),
       true},
      {"EOF", platform::EofError(), false},
      {"refused", platform::toError(asio::error::connection_refused), false},
      {"closed", platform::ClosedError(), false},
      {"max timeouts is an idle read, not a timeout kind", MaxSuccessiveTimeoutsError(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTimeoutError(c.err), c.want) << c.name;
    EXPECT_EQ(isTimeoutErrorCommon(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qrytide::tunnel
