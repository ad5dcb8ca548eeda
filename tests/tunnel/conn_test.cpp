#include "tunnel/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "support/async.h"
#include "support/tunnel_pair.h"
#include "tunnel/metric.h"

namespace qrytide::tunnel {
namespace {

using namespace std::chrono_literals;
using platform::StreamPtr;
using platform::Task;
using testing::readRawFrame;
using testing::runLoop;
using testing::startTask;
using testing::yieldLoop;

std::vector<std::byte> bytesOf(std::size_t n, int seed = 0) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  return v;
}

std::string text(const platform::Status& st) { return st ? "ok" : st.error().message(); }

// A stream on a writer over a pipe; `peer` is the far end of the channel.
struct Rig {
  StreamPtr peer;
  MutexConnPtr writer;
  std::shared_ptr<ConnMetric> metric = std::make_shared<ConnMetric>("pipe", std::chrono::system_clock::now());
  ConnPtr conn;

  static Task<Rig> make(std::uint8_t sparse = kSparseCompact) {
    Rig rig;
    auto [w, r] = platform::makePipe(co_await boost::asio::this_coro::executor);
    rig.peer = r;
    rig.writer = NewMutexConn(w);
    rig.conn = std::make_shared<Conn>(ConnSetup{
        .sparse = sparse, .connID = 0x1122, .flowID = 0x3344, .relay = rig.writer, .metric = rig.metric});
    co_return rig;
  }
  Task<void> done() { (void)co_await writer->Close(); }
  // Queues a payload as the dispatcher would; counts its release.
  Task<void> deliver(std::size_t n, int* released) {
    auto w = co_await conn->putInboundData(bytesOf(n), [released] { ++*released; });
    EXPECT_TRUE(w.status);
  }
};

// Writes data as a relay does, read straight into the payload areas of
// batches of kFramesPerWrite frames. The areas first hold other bytes, as
// after an earlier, longer read: none of them may reach the wire.
Task<Written> writeThroughFrames(Conn& c, std::vector<std::byte> data) {
  FrameBatch batch(kFramesPerWrite);
  Written total;
  while (total.n < data.size()) {
    for (const auto& area : batch.payloads()) std::fill_n(static_cast<std::byte*>(area.data()), area.size(), std::byte{0xaa});
    const std::size_t take = std::min(batch.capacity(), data.size() - total.n);
    for (std::size_t at = 0; at < take; ++at)
      static_cast<std::byte*>(batch.payloads()[at / kMaxPayload].data())[at % kMaxPayload] = data[total.n + at];
    Written w = co_await c.WriteFrames(batch, take);
    if (!w.status) co_return Written{total.n, std::move(w.status)};
    total.n += w.n;
  }
  co_return total;
}

TEST(ConnTest, WriteCutsDataIntoFramesOfAtMost4044Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // More frames than one channel write carries.
  const std::size_t big = (kFramesPerWrite + 1) * 4044 + 100;
  std::vector<std::size_t> moreThanOneWrite(kFramesPerWrite + 1, 4044);
  moreThanOneWrite.push_back(100);
  const std::vector<Case> cases = {{10000, {4044, 4044, 1912}}, {4044, {4044}}, {4045, {4044, 1}},
                                   {1, {1}},                    {0, {}},        {big, moreThanOneWrite}};
  // Both forms, through Write and through WriteFrames: the same frames.
  for (int variant = 0; variant < 4; ++variant) {
    const std::uint8_t sparse = variant & 1 ? kSparseFixed : kSparseCompact;
    const bool framed = variant & 2;
    for (const auto& c : cases) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " sparse " + std::to_string(sparse) +
                   (framed ? " through WriteFrames" : " through Write"));
      runLoop([&]() -> Task<void> {
        Rig rig = co_await Rig::make(sparse);
        CO_ASSERT_TRUE(rig.conn->SetupAddress("10.0.0.1:80"));
        auto data = bytesOf(c.size);
        auto ex = co_await boost::asio::this_coro::executor;
        auto write = framed ? startTask(ex, writeThroughFrames(*rig.conn, data)) : startTask(ex, rig.conn->Write(data));
        std::vector<std::size_t> chunks;
        std::vector<std::byte> joined;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
          auto raw = co_await readRawFrame(*rig.peer);
          CO_ASSERT_TRUE(raw.has_value());
          const frame& f = raw->f;
          EXPECT_EQ(f.option, kOptionData);
          EXPECT_EQ(f.sparse, sparse);
          EXPECT_EQ(f.ip, 4);
          EXPECT_EQ(f.address[15], 1);
          EXPECT_EQ(f.protocol, 1);
          EXPECT_EQ(f.connID, 0x1122u);
          EXPECT_EQ(f.flowID, 0x3344u);
          EXPECT_EQ(raw->bytes.size(), sparse == kSparseCompact ? kHeaderSize + f.dataLen : kFixedFrameSize);
          // Byte for byte the frame encoded on its own (zero padding included).
          frame expected = testing::dataFrame(0x1122, 0x3344, std::span(data).subspan(joined.size(), f.dataLen), sparse);
          expected.ip = 4;
          expected.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
          EXPECT_EQ(raw->bytes, *expected.bytes());
          chunks.push_back(f.dataLen);
          joined.insert(joined.end(), f.dataPayload.begin(), f.dataPayload.end());
        }
        auto w = co_await write->wait();
        EXPECT_TRUE(w.status);
        EXPECT_EQ(w.n, c.size);
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(joined, data);
        EXPECT_EQ(rig.metric->Bandwidth().value, static_cast<std::int64_t>(c.size));
        // Nothing else was sent: the next frame is the close frame.
        auto close = startTask(co_await boost::asio::this_coro::executor, rig.conn->Close());
        auto next = co_await readRawFrame(*rig.peer);
        CO_ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->f.option, kOptionClose);
        EXPECT_TRUE(co_await close->wait());
        co_await rig.done();
      }());
    }
  }
}

// Reads with a buffer of `buf` bytes until an error, as "n,n,...,error".
Task<std::string> readAll(Conn& c, std::size_t buf, int* released = nullptr, std::vector<int>* releasedAt = nullptr) {
  std::string trace;
  std::vector<std::byte> b(buf);
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await c.Read(b);
    if (releasedAt && released) releasedAt->push_back(*released);
    if (!trace.empty()) trace += ",";
    if (!n) {
      trace += n.error().message();
      break;
    }
    trace += std::to_string(*n);
  }
  co_return trace;
}

TEST(ConnTest, ReadGivesOnePayloadAtMostAndReleasesItsPermitWhenUsedUp) {
  runLoop([]() -> Task<void> {
    Rig rig = co_await Rig::make();
    int released = 0;
    co_await rig.deliver(100, &released);
    std::vector<int> releasedAt;
    std::vector<std::byte> b(10);
    for (int i = 0; i < 10; ++i) {
      auto n = co_await rig.conn->Read(b);
      EXPECT_EQ(n.value_or(0), 10u);
      releasedAt.push_back(released);
    }
    EXPECT_EQ(releasedAt, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    co_await rig.deliver(5, &released);
    co_await rig.deliver(5, &released);
    std::vector<std::byte> big(100);
    EXPECT_EQ((co_await rig.conn->Read(big)).value_or(0), 5u);
    EXPECT_EQ((co_await rig.conn->Read(std::span<std::byte>())).value_or(99), 0u);
    EXPECT_EQ((co_await rig.conn->Read(big)).value_or(0), 5u);
    EXPECT_EQ(released, 3);
    co_await rig.done();
  }());
}

TEST(ConnTest, ReadSideEndStates) {
  struct Case {
    const char* name;
    std::function<Task<void>(Conn&)> end;
    std::string reads;  // with a 100-byte buffer, after two 5-byte payloads
  };
  const std::vector<Case> cases = {
      {"peer close", [](Conn& c) -> Task<void> { c.markReadError(platform::EofError()); co_return; }, "5,5,EOF"},
      {"abort", [](Conn& c) -> Task<void> { (void)c.closeWithoutFrame(); co_return; }, "unexpected EOF"},
      {"local close", [](Conn& c) -> Task<void> { (void)co_await c.Close(); }, "use of closed network connection"},
      {"peer close then local close",
       [](Conn& c) -> Task<void> {
         c.markReadError(platform::EofError());
         (void)co_await c.Close();
       },
       "5,5,EOF"},
      {"stream failed", [](Conn& c) -> Task<void> { c.setConnectionError(); co_return; }, "tunnel connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([&]() -> Task<void> {
      Rig rig = co_await Rig::make();
      // The close frame of a local close is read off the channel.
      auto drain = startTask(co_await boost::asio::this_coro::executor, readRawFrame(*rig.peer));
      int released = 0;
      co_await rig.deliver(5, &released);
      co_await rig.deliver(5, &released);
      co_await c.end(*rig.conn);
      EXPECT_EQ(co_await readAll(*rig.conn, 100), c.reads);
      EXPECT_EQ(released, 2);  // read or dropped, every permit comes back
      // A payload for an ended stream is refused and its permit released.
      auto late = co_await rig.conn->putInboundData(bytesOf(3), [&] { ++released; });
      EXPECT_FALSE(late.status);
      EXPECT_EQ(released, 3);
      co_await rig.done();
      (void)co_await drain->wait();
    }());
  }
}

TEST(ConnTest, AWaitingReadWakesForPayloadEndAndDeadline) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Rig rig = co_await Rig::make();
    int released = 0;

    auto waiting = startTask(ex, readAll(*rig.conn, 100));
    co_await yieldLoop(5);
    EXPECT_FALSE(waiting->done());
    co_await rig.deliver(7, &released);
    co_await yieldLoop(5);
    EXPECT_FALSE(waiting->done());
    rig.conn->markReadError(platform::EofError());
    EXPECT_EQ(co_await waiting->wait(), "7,EOF");
    co_await rig.done();

    // A deadline set in the past while a read waits ends it with a timeout.
    Rig second = co_await Rig::make();
    auto timed = startTask(ex, readAll(*second.conn, 100));
    co_await yieldLoop(5);
    EXPECT_FALSE(timed->done());
    second.conn->setReadDeadline(platform::steadyClock().now() - 1s);
    EXPECT_EQ(co_await timed->wait(), "i/o timeout");
    // An expired deadline wins over queued payloads; clearing it lets them through.
    co_await second.deliver(4, &released);
    EXPECT_EQ(co_await readAll(*second.conn, 100), "i/o timeout");
    second.conn->setReadDeadline(platform::kNoDeadline);
    second.conn->setReadDeadline(platform::steadyClock().now() + 30ms);
    EXPECT_EQ(co_await readAll(*second.conn, 100), "4,i/o timeout");
    co_await second.done();
  }());
}

// The read operation that TLS and HTTP servers start on a stream: it ends at
// the deadline as it is when the deadline comes, whether that was moved
// later or earlier while the read waited, and a payload before it wins.
TEST(ConnTest, AReadOperationEndsAtItsDeadlineAsMoved) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    using std::chrono::steady_clock;
    auto readOnce = [](Conn& c) -> Task<std::string> {
      std::array<std::byte, 100> b;
      auto [ec, n] = co_await c.async_read_some(boost::asio::buffer(b),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return ec ? platform::toError(ec).message() : std::to_string(n);
    };
    int released = 0;
    Rig rig = co_await Rig::make();

    // Moved later while waiting: still waiting past the first deadline.
    rig.conn->setReadDeadline(steady_clock::now() + 20ms);
    auto later = startTask(ex, readOnce(*rig.conn));
    co_await yieldLoop(5);
    rig.conn->setReadDeadline(steady_clock::now() + 200ms);
    co_await platform::steadyClock().sleepFor(60ms);
    EXPECT_FALSE(later->done());
    auto since = steady_clock::now();
    EXPECT_EQ(co_await later->wait(), "i/o timeout");
    EXPECT_GE(steady_clock::now() - since, 60ms);

    // Moved earlier while waiting: ends at the earlier one.
    rig.conn->setReadDeadline(steady_clock::now() + 10s);
    auto earlier = startTask(ex, readOnce(*rig.conn));
    co_await yieldLoop(5);
    since = steady_clock::now();
    rig.conn->setReadDeadline(since + 20ms);
    EXPECT_EQ(co_await earlier->wait(), "i/o timeout");
    EXPECT_LT(steady_clock::now() - since, 5s);  // not the 10 s one

    // A payload before the deadline wins; the timer left running does not
    // end the next read before its own deadline.
    rig.conn->setReadDeadline(steady_clock::now() + 10s);
    auto paid = startTask(ex, readOnce(*rig.conn));
    co_await yieldLoop(5);
    co_await rig.deliver(3, &released);
    EXPECT_EQ(co_await paid->wait(), "3");
    rig.conn->setReadDeadline(steady_clock::now() + 30ms);
    EXPECT_EQ(co_await readOnce(*rig.conn), "i/o timeout");
    co_await rig.done();
  }());
}

TEST(ConnTest, FramesSentOnWriteFrameCloseAndAfterClose) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Rig rig = co_await Rig::make();
    CO_ASSERT_TRUE(rig.conn->SetupAddress("[::1]:8080"));

    // An expired write deadline sends nothing.
    rig.conn->setWriteDeadline(platform::steadyClock().now() - 1s);
    auto late = co_await rig.conn->Write(bytesOf(10));
    EXPECT_EQ(text(late.status), "i/o timeout");
    EXPECT_EQ(late.n, 0u);
    rig.conn->setWriteDeadline(platform::kNoDeadline);

    auto first = startTask(ex, rig.conn->Close());
    auto closeFrame = co_await readRawFrame(*rig.peer);
    CO_ASSERT_TRUE(closeFrame.has_value());
    EXPECT_EQ(text(co_await first->wait()), "ok");
    EXPECT_EQ(closeFrame->f.option, kOptionClose);
    EXPECT_EQ(closeFrame->f.ip, 0);  // a close frame carries no address
    EXPECT_EQ(closeFrame->f.address, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(closeFrame->f.connID, 0x1122u);
    EXPECT_EQ(closeFrame->bytes.size(), kHeaderSize);

    EXPECT_EQ(text(co_await rig.conn->Close()), "ok");  // the second sends nothing
    auto after = co_await rig.conn->Write(bytesOf(10));
    EXPECT_EQ(text(after.status), "writing to closed connection");

    // WriteFrame still goes out after Close; it is the next frame on the wire.
    auto failed = startTask(ex, rig.conn->WriteFrame(kOptionStreamFailed));
    auto raw = co_await readRawFrame(*rig.peer);
    CO_ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(text(co_await failed->wait()), "ok");
    EXPECT_EQ(raw->f.option, kOptionStreamFailed);
    EXPECT_EQ(raw->f.ip, 6);
    EXPECT_EQ(raw->f.protocol, 0);
    EXPECT_EQ(raw->f.address, (std::array<std::uint8_t, 16>{}));

    // Once the channel is gone, writes fail with the writer's error.
    co_await rig.done();
    auto gone = co_await rig.conn->WriteFrame(kOptionStreamFailed);
    EXPECT_EQ(text(gone), "failed to write frame: use of closed network connection");
    auto noRelay = std::make_shared<Conn>(ConnSetup{});
    EXPECT_EQ(text((co_await noRelay->Write(bytesOf(1))).status), "underlying relay in tunnel.Conn is nil");
  }());
}

TEST(ConnTest, SetupAddress) {
  struct Case {
    std::string input;
    std::string result;
    int ip;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:80", "ok", 4, "10.0.0.1"},
      {"[::1]:8080", "ok", 6, "::1"},
      {"[::ffff:10.1.2.3]:1", "ok", 4, "10.1.2.3"},
      {"localhost:80", "invalid remote address \"localhost:80\": host must be a literal IPv4 or IPv6 address", 0, ""},
      {"10.0.0.1:", "invalid remote address \"10.0.0.1:\": port is empty", 0, ""},
      {"10.0.0.1:70000", "invalid remote address \"10.0.0.1:70000\": invalid port \"70000\"", 0, ""},
      {"10.0.0.1:8x", "invalid remote address \"10.0.0.1:8x\": invalid port \"8x\"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Conn conn(ConnSetup{});
    ASSERT_TRUE(conn.SetupAddress("10.9.9.9:1"));  // a failure resets an earlier address
    EXPECT_EQ(text(conn.SetupAddress(c.input)), c.result);
    EXPECT_EQ(conn.IsIPv4(), c.ip == 4);
    EXPECT_EQ(conn.IsIPv6(), c.ip == 6);
    EXPECT_EQ(conn.GetIPAddress(), std::make_pair(c.shown, c.ip != 0));
  }
  Conn conn(ConnSetup{});
  auto st = conn.SetupAddress("10.0.0.1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid remote address \"10.0.0.1\": ")) << st.error().message();
  EXPECT_EQ(conn.GetIPAddress(), std::make_pair(std::string(), false));
}

TEST(ConnTest, AttachedClientGetsLaterPayloads) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Rig rig = co_await Rig::make();
    int released = 0;
    co_await rig.deliver(5, &released);
    auto [local, far] = platform::makePipe(ex);
    rig.conn->SetClient(local);
    // The payload written into the client is released only once the write
    // has completed, that is when the far end has read it.
    auto put = startTask(ex, rig.conn->putInboundData(bytesOf(6), [&] { ++released; }));
    co_await yieldLoop(5);
    EXPECT_EQ(released, 0);
    std::vector<std::byte> b(100);
    EXPECT_EQ((co_await far->read(b)).value_or(0), 6u);
    auto w = co_await put->wait();
    EXPECT_EQ(w.n, 6u);
    EXPECT_EQ(released, 1);
    // The earlier payload is still there for Read.
    EXPECT_EQ((co_await rig.conn->Read(b)).value_or(0), 5u);

    // A failed write into the client fails the delivery.
    (void)far->close();
    auto failed = co_await rig.conn->putInboundData(bytesOf(3), [&] { ++released; });
    EXPECT_FALSE(failed.status);
    EXPECT_EQ(released, 3);

    // On a closed stream the given client is closed at once.
    (void)rig.conn->closeWithoutFrame();
    auto [other, otherFar] = platform::makePipe(ex);
    rig.conn->SetClient(other);
    EXPECT_FALSE((co_await otherFar->read(b)).has_value());
    EXPECT_EQ(rig.conn->GetClient(), nullptr);
    co_await rig.done();
  }());
}

// A client that takes a gathered write only in part (or not at all, or
// fails it) and then records every ordinary write.
class PartialGatherClient final : public platform::Stream {
 public:
  PartialGatherClient(platform::Executor ex, std::optional<std::size_t> takes, bool fails)
      : ex_(std::move(ex)), takes_(takes), fails_(fails) {}
  std::optional<IoOutcome> tryWriteNowGather(std::span<const boost::asio::const_buffer> bufs) override {
    if (fails_) return IoOutcome{boost::asio::error::connection_reset, 0};
    if (!takes_) return std::nullopt;
    std::size_t left = *takes_;
    for (const auto& b : bufs) {
      const std::size_t n = std::min(left, b.size());
      got.append(static_cast<const char*>(b.data()), n);
      left -= n;
    }
    return IoOutcome{{}, *takes_ - left};
  }
  executor_type get_executor() override { return ex_; }
  platform::Status close() override { return platform::ok(); }
  std::string localAddress() const override { return ""; }
  std::string remoteAddress() const override { return ""; }
  void setReadDeadline(platform::Deadline) override {}
  void setWriteDeadline(platform::Deadline) override {}
  std::string got;

 protected:
  void startRead(boost::asio::mutable_buffer, IoHandler h) override {
    boost::asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(boost::asio::error::eof, 0); });
  }
  void startWrite(boost::asio::const_buffer b, IoHandler h) override {
    got.append(static_cast<const char*>(b.data()), b.size());
    boost::asio::post(ex_, [h = std::move(h), n = b.size()]() mutable { std::move(h)(boost::system::error_code(), n); });
  }

 private:
  platform::Executor ex_;
  std::optional<std::size_t> takes_;
  bool fails_;
};

// Payloads delivered together reach an attached client whole and in order,
// however much of the gathered write it takes at once.
TEST(ConnTest, PayloadsDeliveredTogetherReachTheClientWholeAndInOrder) {
  struct Case {
    const char* name;
    std::optional<std::size_t> takes;
    bool fails;
    std::string got;
    std::string result;
  };
  const Case cases[] = {
      {"cannot gather", std::nullopt, false, "abcdefghij", "10 ok"},
      {"takes nothing", 0, false, "abcdefghij", "10 ok"},
      {"takes part of the second", 5, false, "abcdefghij", "10 ok"},
      {"takes the first exactly", 3, false, "abcdefghij", "10 ok"},
      {"takes all", 10, false, "abcdefghij", "10 ok"},
      {"fails", std::nullopt, true, "", "0 Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Rig rig = co_await Rig::make();
      auto client = std::make_shared<PartialGatherClient>(ex, c.takes, c.fails);
      rig.conn->SetClient(client);
      int released = 0;
      std::vector<Conn::Inbound> batch;
      for (std::string_view part : {"abc", "defg", "hij"}) {
        auto b = std::as_bytes(std::span(part));
        batch.push_back(Conn::Inbound{{b.begin(), b.end()}, [&released] { ++released; }});
      }
      auto w = co_await rig.conn->putInboundData(std::move(batch));
      EXPECT_EQ(client->got, c.got);
      EXPECT_EQ(std::to_string(w.n) + " " + text(w.status), c.result);
      EXPECT_EQ(released, 3);
      co_await rig.done();
    }());
  }
}

}  // namespace
}  // namespace qrytide::tunnel
