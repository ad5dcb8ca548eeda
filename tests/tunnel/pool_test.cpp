// The pool against a peer the test plays itself with raw frames on a pipe.
#include "tunnel/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "support/async.h"
#include "support/tunnel_pair.h"

namespace qrytide::tunnel {
namespace {

using namespace std::chrono_literals;
using platform::StreamPtr;
using platform::Task;
using testing::controlFrame;
using testing::dataFrame;
using testing::QueueResolver;
using testing::readRawFrame;
using testing::runLoop;
using testing::writeRawFrame;
using testing::startTask;
using testing::yieldLoop;

std::vector<std::byte> bytesOf(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}
std::string textOf(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
template <class T>
std::string text(const std::expected<T, platform::Error>& r) {
  return r ? "ok" : r.error().message();
}

Task<int> admitTask(ConnPoolPtr pool, StreamPtr end, bool keepAlive) {
  co_await pool->Pool(std::move(end), true, keepAlive);
  co_return 0;
}

// Offers one end of a fresh pipe to the pool and returns the other, on which
// the test plays the peer; the capabilities frame has been read off it.
Task<StreamPtr> admit(ConnPoolPtr pool, bool keepAlive = false, testing::RawFrame* caps = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [mine, theirs] = platform::makePipe(ex);
  auto admission = startTask(ex, admitTask(pool, mine, keepAlive));
  auto first = co_await readRawFrame(*theirs);
  EXPECT_TRUE(first.has_value());
  if (first && caps) *caps = std::move(*first);
  (void)co_await admission->wait();
  co_return theirs;
}

// Sends a probe and reads up to its reply; returns the options of the frames
// the pool sent before it, so a test sees what else the pool wrote.
Task<std::vector<std::uint16_t>> syncProbe(platform::Stream& peer, std::uint64_t id = 777) {
  std::vector<std::uint16_t> before;
  auto ex = co_await boost::asio::this_coro::executor;
  auto probe = controlFrame(kOptionProbe, id);
  auto sent = startTask(ex, writeRawFrame(peer, probe));
  for (;;) {
    auto raw = co_await readRawFrame(peer);
    if (!raw) {
      ADD_FAILURE() << "channel ended: " << raw.error().message();
      break;
    }
    if (raw->f.option == kOptionProbeReply && raw->f.connID == id) break;
    before.push_back(raw->f.option);
  }
  (void)co_await sent->wait();
  co_return before;
}

// Captures the standard log for the life of the object.
struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogCapture() {
    platform::setStdLogSink([l = lines](std::string_view s) { l->emplace_back(s); });
  }
  ~LogCapture() { platform::setStdLogSink({}); }
  bool has(std::string_view part) const {
    for (auto& l : *lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST(PoolTest, AdmissionAnnouncesCapabilitiesFirst) {
  runLoop([]() -> Task<void> {
    auto pool = NewConnPool();
    testing::RawFrame caps;
    auto peer = co_await admit(pool, false, &caps);
    EXPECT_EQ(caps.f.option, kOptionFeatures);
    EXPECT_EQ(caps.f.sparse, kSparseFixed);
    EXPECT_EQ(caps.bytes.size(), kFixedFrameSize);
    EXPECT_EQ(caps.data(), std::vector<std::byte>{std::byte{1}});
    EXPECT_EQ(pool->PoolSize(), 1u);
    CO_ASSERT_TRUE(pool->Metrics().size() == 1u);
    EXPECT_EQ(pool->Metrics()[0]->Address(), "pipe");
    co_await pool->Release();
  }());
}

TEST(PoolTest, ReconnectsKeepOpenChannelsAndTheNewestClosedRecords) {
  runLoop([]() -> Task<void> {
    auto pool = NewConnPool();
    auto steady = co_await admit(pool);  // open throughout, admitted first
    auto steadyRecord = pool->Metrics().at(0);
    std::vector<std::shared_ptr<ConnMetric>> handedOut;
    for (int i = 0; i < 100; ++i) {
      auto peer = co_await admit(pool);
      handedOut.push_back(pool->Metrics().back());
      (void)peer->close();
      for (int y = 0; y < 1000 && !handedOut.back()->IsClosed(); ++y) co_await yieldLoop(1);
      CO_ASSERT_TRUE(handedOut.back()->IsClosed());
    }
    auto metrics = pool->Metrics();
    CO_ASSERT_TRUE(metrics.size() == 1 + kMaxClosedMetrics);
    EXPECT_EQ(metrics[0], steadyRecord);
    EXPECT_FALSE(metrics[0]->IsClosed());
    // The newest 64 in admission order; the older ones are no longer listed
    // but stay readable by whoever holds them.
    EXPECT_TRUE(std::equal(metrics.begin() + 1, metrics.end(), handedOut.end() - kMaxClosedMetrics));
    EXPECT_TRUE(handedOut.front()->IsClosed());
    EXPECT_EQ(handedOut.front()->Address(), "pipe");
    co_await pool->Release();
    (void)steady;
  }());
}

TEST(PoolTest, RelayOpensStreamsRoundRobinAndFailsWithoutChannels) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pool = NewConnPool();
    auto [local, far] = platform::makePipe(ex);
    EXPECT_EQ(text(pool->Relay(1, local)), "no data channel relays available");
    std::vector<std::byte> b(10);
    EXPECT_FALSE((co_await far->read(b)).has_value());  // the client was closed
    EXPECT_EQ(text(pool->Relay(1, nullptr)), "relay client is nil");

    std::vector<StreamPtr> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(co_await admit(pool));
    // Consecutive streams use channels A, B, C, A; a stream writes nothing
    // until it has data.
    for (int i : {0, 1, 2, 0}) {
      auto [l, f] = platform::makePipe(ex);
      auto stream = pool->Relay(42, l);
      CO_ASSERT_TRUE(stream.has_value());
      auto x = bytesOf("x");
      auto w = startTask(ex, (*stream)->Write(x));
      auto raw = co_await readRawFrame(*peers[i]);
      CO_ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->f.connID, (*stream)->ConnID());
      EXPECT_EQ(raw->f.flowID, 42u);
      (void)co_await w->wait();
    }
    co_await pool->Release();
  }());
}

TEST(PoolTest, ReleaseAndInitRunGenerations) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pool = NewConnPool();
    auto peer = co_await admit(pool);
    auto [local, far] = platform::makePipe(ex);
    auto stream = pool->Relay(7, local);
    CO_ASSERT_TRUE(stream.has_value());

    // Two Releases at once: both return when the generation has ended.
    auto first = startTask(ex, [&]() -> Task<int> { co_await pool->Release(); co_return 1; }());
    auto second = startTask(ex, [&]() -> Task<int> { co_await pool->Release(); co_return 2; }());
    // Init during the Release waits for it, then starts a new generation.
    auto init = startTask(ex, [&]() -> Task<int> { co_await pool->Init(); co_return 3; }());
    std::vector<std::byte> b(kFixedFrameSize);
    EXPECT_FALSE((co_await peer->read(b)).has_value());  // the channel was closed
    EXPECT_EQ(co_await first->wait(), 1);
    EXPECT_EQ(co_await second->wait(), 2);
    EXPECT_EQ(co_await init->wait(), 3);
    EXPECT_TRUE((*stream)->IsClosed());
    EXPECT_FALSE((co_await far->read(b)).has_value());  // its client too
    EXPECT_FALSE(pool->IsStopped());
    EXPECT_EQ(pool->PoolSize(), 0u);

    co_await pool->Release();
    EXPECT_TRUE(pool->IsStopped());
    auto [l2, f2] = platform::makePipe(ex);
    EXPECT_EQ(text(pool->Relay(7, l2)), "connection pool is stopped");
    // A channel offered to a stopped pool is closed at once.
    auto [mine, theirs] = platform::makePipe(ex);
    co_await pool->Pool(mine, true, false);
    EXPECT_FALSE((co_await theirs->read(b)).has_value());
    EXPECT_EQ(pool->PoolSize(), 0u);

    co_await pool->Init();
    co_await pool->Init();  // on a running pool: nothing
    auto again = co_await admit(pool);
    auto [l3, f3] = platform::makePipe(ex);
    EXPECT_TRUE(pool->Relay(7, l3).has_value());
    auto metrics = pool->Metrics();
    CO_ASSERT_TRUE(metrics.size() == 2u);
    EXPECT_TRUE(metrics[0]->IsClosed());
    EXPECT_FALSE(metrics[1]->IsClosed());
    co_await pool->Release();
    EXPECT_TRUE(metrics[1]->IsClosed());
  }());
}

TEST(PoolTest, InboundStreamIsResolvedDeliveredAndClosedByThePeer) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto resolver = std::make_shared<QueueResolver>();
    auto pool = NewConnPool(resolver);
    auto peer = co_await admit(pool);

    // A close frame for a stream nobody knows creates nothing.
    co_await writeRawFrame(*peer, controlFrame(kOptionClose, 5));
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    EXPECT_EQ(resolver->calls, 0);

    auto hello = bytesOf("hello");
    auto first = dataFrame(9, 99, hello);
    first.ip = 4;
    first.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    co_await writeRawFrame(*peer, first);
    auto stream = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->FlowID(), 99u);
    EXPECT_EQ((*stream)->GetIPAddress(), std::make_pair(std::string("192.0.2.1"), true));
    std::vector<std::byte> b(100);
    auto n = co_await (*stream)->Read(b);
    EXPECT_EQ(textOf(std::span(b).first(n.value_or(0))), "hello");

    // The peer's close frame: end of stream for the reader, a close frame
    // back, and later frames for the stream are dropped.
    co_await writeRawFrame(*peer, controlFrame(kOptionClose, 9, 99));
    auto back = co_await readRawFrame(*peer);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->f.option, kOptionClose);
    EXPECT_EQ(back->f.connID, 9u);
    EXPECT_EQ(text(co_await (*stream)->Read(b)), "EOF");
    co_await writeRawFrame(*peer, dataFrame(9, 99, hello));
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    EXPECT_EQ(resolver->calls, 1);
    co_await pool->Release();
  }());
}

// Frames that queue up while an attached client is still taking an earlier
// payload reach it together in one write, in order, and before the end.
TEST(PoolTest, FramesQueuedBehindABusyClientArriveInOneWriteBeforeTheEnd) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto resolver = std::make_shared<QueueResolver>();
    auto pool = NewConnPool(resolver);
    auto peer = co_await admit(pool);
    co_await writeRawFrame(*peer, dataFrame(1, 5, bytesOf("a")));
    auto stream = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(stream.has_value());
    std::vector<std::byte> b(100);
    EXPECT_EQ(textOf(std::span(b).first((co_await (*stream)->Read(b)).value_or(0))), "a");

    // An unbuffered pipe: the write of "b" waits until the test reads.
    auto [local, far] = platform::makePipe(ex);
    (*stream)->SetClient(local);
    co_await writeRawFrame(*peer, dataFrame(1, 5, bytesOf("b")));
    co_await yieldLoop(20);
    for (const char* part : {"c", "d", "e"}) co_await writeRawFrame(*peer, dataFrame(1, 5, bytesOf(part)));
    co_await writeRawFrame(*peer, controlFrame(kOptionClose, 1, 5));
    // The close frame back comes before the client is closed.
    auto back = startTask(ex, readRawFrame(*peer));
    co_await yieldLoop(20);

    std::vector<std::string> writes;
    for (;;) {
      auto n = co_await far->read(b);
      if (!n) {
        writes.push_back(n.error().message());
        break;
      }
      writes.push_back(textOf(std::span(b).first(*n)));
    }
    EXPECT_EQ(writes, (std::vector<std::string>{"b", "cde", "EOF"}));
    auto closed = co_await back->wait();
    EXPECT_EQ(closed ? closed->f.option : 0, kOptionClose);
    co_await pool->Release();
  }());
}

TEST(PoolTest, StreamFailuresAreAnsweredWithTheirFrame) {
  struct Case {
    const char* name;
    std::function<void(QueueResolver&)> setup;
    std::uint16_t answer;
  };
  const std::vector<Case> cases = {
      {"resolver fails", [](QueueResolver& r) { r.failWith = platform::Error("no route"); }, kOptionStreamFailed},
      {"delivery fails", [](QueueResolver&) {}, kOptionClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto resolver = std::make_shared<QueueResolver>();
      c.setup(*resolver);
      auto pool = NewConnPool(resolver);
      auto peer = co_await admit(pool);
      auto payload = bytesOf("abc");
      co_await writeRawFrame(*peer, dataFrame(3, 33, payload));
      if (c.answer == kOptionClose) {
        auto stream = co_await resolver->streams.pop();
        CO_ASSERT_TRUE(stream.has_value());
        auto [local, far] = platform::makePipe(ex);
        (void)far->close();
        (*stream)->SetClient(local);  // every later payload fails to arrive
        co_await writeRawFrame(*peer, dataFrame(3, 33, payload));
      }
      auto raw = co_await readRawFrame(*peer);
      CO_ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->f.option, c.answer);
      EXPECT_EQ(raw->f.connID, 3u);
      EXPECT_EQ(raw->f.flowID, 33u);
      EXPECT_EQ(raw->f.ip, 0);
      EXPECT_EQ(raw->f.address, (std::array<std::uint8_t, 16>{}));
      EXPECT_TRUE((co_await syncProbe(*peer)).empty());  // one frame only
      co_await pool->Release();
    }());
  }
}

TEST(PoolTest, ResolutionLimitIsAnsweredWithAFailureFrame) {
  runLoop([]() -> Task<void> {
    auto resolver = std::make_shared<QueueResolver>();
    resolver->holding = true;
    auto pool = NewConnPool(resolver);
    auto peer = co_await admit(pool);
    auto payload = bytesOf("p");
    for (std::uint64_t id = 1; id <= kResolutionSlots; ++id) co_await writeRawFrame(*peer, dataFrame(id, 5, payload));
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    EXPECT_EQ(resolver->calls, 64);
    co_await writeRawFrame(*peer, dataFrame(100, 5, payload));
    auto raw = co_await readRawFrame(*peer);
    CO_ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->f.option, kOptionStreamFailed);
    EXPECT_EQ(raw->f.connID, 100u);
    EXPECT_EQ(resolver->calls, 64);
    // Once the resolutions return, the held streams get their data.
    resolver->hold.set();
    for (int i = 0; i < 64; ++i) {
      auto s = co_await resolver->streams.pop();
      CO_ASSERT_TRUE(s.has_value());
      std::vector<std::byte> b(10);
      EXPECT_EQ((co_await (*s)->Read(b)).value_or(0), 1u);
    }
    co_await pool->Release();
  }());
}

TEST(PoolTest, SixtyFifthUnreadFrameHoldsTheChannelUntilThePayloadIsRead) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto resolver = std::make_shared<QueueResolver>();
    auto pool = NewConnPool(resolver);
    auto peer = co_await admit(pool);
    auto payload = bytesOf("0123456789");
    for (std::size_t i = 0; i < kStreamPermits; ++i) co_await writeRawFrame(*peer, dataFrame(1, 5, payload));
    auto stream = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());  // 64 unread frames: still flowing

    co_await writeRawFrame(*peer, dataFrame(1, 5, payload));  // the 65th is read, then waits for a permit
    auto probe = startTask(ex, writeRawFrame(*peer, controlFrame(kOptionProbe, 5)));
    co_await yieldLoop(50);
    EXPECT_FALSE(probe->done());  // the read loop is held: nothing else is read

    std::vector<std::byte> b(4);
    EXPECT_EQ((co_await (*stream)->Read(b)).value_or(0), 4u);
    co_await yieldLoop(50);
    EXPECT_FALSE(probe->done());  // part of a payload frees nothing
    std::vector<std::byte> rest(100);
    EXPECT_EQ((co_await (*stream)->Read(rest)).value_or(0), 6u);
    EXPECT_TRUE(co_await probe->wait());
    auto reply = co_await readRawFrame(*peer);
    EXPECT_EQ(reply ? reply->f.option : 0, kOptionProbeReply);
    co_await pool->Release();
  }());
}

// An empty data frame frees its permit at once: a reader never sees a read of
// no bytes, and a stream nobody reads does not hold its channel with them.
TEST(PoolTest, EmptyDataFramesAreNeverQueued) {
  runLoop([]() -> Task<void> {
    auto resolver = std::make_shared<QueueResolver>();
    auto pool = NewConnPool(resolver);
    auto peer = co_await admit(pool);
    const std::span<const std::byte> none;

    co_await writeRawFrame(*peer, dataFrame(1, 5, bytesOf("a")));
    auto read = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(read.has_value());
    std::vector<std::byte> b(10);
    EXPECT_EQ((co_await (*read)->Read(b)).value_or(0), 1u);
    // The stream's task is idle now, so the frame goes straight to its reader.
    co_await writeRawFrame(*peer, dataFrame(1, 5, none));
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    (*read)->setReadDeadline(platform::steadyClock().after(20ms));
    EXPECT_EQ(text(co_await (*read)->Read(b)), "i/o timeout");

    co_await writeRawFrame(*peer, dataFrame(2, 5, bytesOf("x")));
    auto unread = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(unread.has_value());
    for (int i = 0; i < 1000; ++i) co_await writeRawFrame(*peer, dataFrame(2, 5, none));
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());  // the channel still reads
    co_await writeRawFrame(*peer, dataFrame(1, 5, bytesOf("b")));
    (*read)->setReadDeadline(platform::kNoDeadline);
    auto n = co_await (*read)->Read(b);
    EXPECT_EQ(textOf(std::span(b).first(n.value_or(0))), "b");
    co_await pool->Release();
  }());
}

TEST(PoolTest, ReleaseDuringResolutionSendsNothingAndClosesTheStreamLater) {
  runLoop([]() -> Task<void> {
    auto resolver = std::make_shared<QueueResolver>();
    resolver->holding = true;
    auto pool = NewConnPool(resolver);
    auto peer = co_await admit(pool);
    co_await writeRawFrame(*peer, dataFrame(1, 5, bytesOf("x")));
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    co_await pool->Release();  // does not wait for the resolver
    std::vector<std::byte> b(kFixedFrameSize);
    EXPECT_FALSE((co_await peer->read(b)).has_value());  // closed without any frame
    resolver->hold.set();
    auto s = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(s.has_value());
    co_await yieldLoop(5);
    EXPECT_TRUE((*s)->IsClosed());
  }());
}

TEST(PoolTest, ProbesAreAnsweredInTheirOwnForm) {
  runLoop([]() -> Task<void> {
    auto pool = NewConnPool();
    auto peer = co_await admit(pool);
    for (std::uint8_t sparse : {kSparseCompact, kSparseFixed}) {
      auto probe = controlFrame(kOptionProbe, 1234, 0, sparse);
      probe.ip = 6;
      probe.spare8 = 9;
      co_await writeRawFrame(*peer, probe);
      auto reply = co_await readRawFrame(*peer);
      CO_ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->f.option, kOptionProbeReply);
      EXPECT_EQ(reply->f.connID, 1234u);
      EXPECT_EQ(reply->f.ip, 6);
      EXPECT_EQ(reply->f.spare8, 9);
      EXPECT_EQ(reply->bytes.size(), sparse == kSparseCompact ? kHeaderSize : kFixedFrameSize);
    }
    co_await pool->Release();
  }());
}

TEST(PoolTest, PeerCapabilitiesMakeLaterFramesCompact) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pool = NewConnPool();
    auto peer = co_await admit(pool);
    auto [l1, f1] = platform::makePipe(ex);
    auto before = pool->Relay(1, l1);
    CO_ASSERT_TRUE(before.has_value());

    auto caps = controlFrame(kOptionFeatures, 0, 0, kSparseFixed);
    const std::byte one[1] = {std::byte{1}}, zero[1] = {std::byte{0}};
    caps.dataLen = 1;
    caps.dataPayload = one;
    co_await writeRawFrame(*peer, caps);
    caps.dataPayload = zero;  // a later refusal changes nothing
    co_await writeRawFrame(*peer, caps);
    (void)co_await syncProbe(*peer);
    EXPECT_EQ(pool->getSparse(), kSparseCompact);

    auto [l2, f2] = platform::makePipe(ex);
    auto after = pool->Relay(1, l2);
    CO_ASSERT_TRUE(after.has_value());
    for (auto& [stream, size] : {std::pair{*before, kFixedFrameSize}, std::pair{*after, kHeaderSize + 1}}) {
      auto z = bytesOf("z");
      auto w = startTask(ex, stream->Write(z));
      auto raw = co_await readRawFrame(*peer);
      CO_ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->bytes.size(), size);
      (void)co_await w->wait();
    }
    co_await pool->Release();
  }());
}

TEST(PoolTest, StreamFailedFrameFailsTheRegisteredStream) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pool = NewConnPool();
    auto peer = co_await admit(pool);
    auto [local, far] = platform::makePipe(ex);
    auto stream = pool->Relay(1, local);
    CO_ASSERT_TRUE(stream.has_value());
    (*stream)->SetClient(nullptr);  // read it directly
    co_await writeRawFrame(*peer, controlFrame(kOptionStreamFailed, (*stream)->ConnID(), 1));
    auto back = co_await readRawFrame(*peer);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->f.option, kOptionClose);
    co_await writeRawFrame(*peer, controlFrame(kOptionStreamFailed, 4242, 1));  // unknown: ignored
    EXPECT_TRUE((*stream)->ConnectionError());
    std::vector<std::byte> b(10);
    EXPECT_EQ(text(co_await (*stream)->Read(b)), "tunnel connection failed");
    EXPECT_EQ(pool->getRelay((*stream)->ConnID()), nullptr);
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    co_await pool->Release();
  }());
}

TEST(PoolTest, MalformedFrameClosesOnlyItsOwnChannel) {
  struct Case {
    const char* name;
    std::function<frame()> make;
    const char* log;
  };
  static const std::byte one[1] = {std::byte{1}};
  const std::vector<Case> cases = {
      {"option 0", [] { return controlFrame(kOptionClose, 1); }, "error reading frame header: "},
      {"close frame with payload",
       [] {
         auto f = controlFrame(kOptionClose, 1);
         f.dataLen = 1;
         f.dataPayload = one;
         return f;
       },
       "error: invalid frame layout in connpool: "},
      {"bad protocol byte",
       [] {
         auto f = dataFrame(1, 1, one);
         f.protocol = 9;
         return f;
       },
       "error: invalid frame semantics in connpool: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([&]() -> Task<void> {
      LogCapture log;
      auto ex = co_await boost::asio::this_coro::executor;
      auto pool = NewConnPool();
      auto bad = co_await admit(pool);
      auto good = co_await admit(pool);
      auto [la, fa] = platform::makePipe(ex);
      auto onBad = pool->Relay(1, la);  // round robin: the first channel
      auto [lb, fb] = platform::makePipe(ex);
      auto onGood = pool->Relay(1, lb);
      CO_ASSERT_TRUE(onBad.has_value() && onGood.has_value());

      auto bytes = c.make().bytes();
      CO_ASSERT_TRUE(bytes.has_value());
      if (std::string_view(c.name) == "option 0") (*bytes)[3] = std::byte{0};  // the encoder refuses it
      (void)co_await bad->write(*bytes);  // the loop stops reading after the header
      std::vector<std::byte> b(kFixedFrameSize);
      EXPECT_FALSE((co_await bad->read(b)).has_value());  // closed, no close frames
      co_await yieldLoop(20);
      EXPECT_EQ(pool->PoolSize(), 1u);
      EXPECT_TRUE(pool->Metrics()[0]->IsClosed());
      EXPECT_FALSE(pool->Metrics()[1]->IsClosed());
      EXPECT_TRUE((*onBad)->IsClosed());
      EXPECT_FALSE((co_await fa->read(b)).has_value());
      EXPECT_FALSE((*onGood)->IsClosed());
      EXPECT_TRUE((co_await syncProbe(*good)).empty());
      EXPECT_TRUE(log.has(c.log));
      co_await pool->Release();
    }());
  }
}

TEST(PoolTest, IgnoredOptionsAndIdleChannelsKeepTheChannel) {
  runLoop([]() -> Task<void> {
    PoolOptions options;
    options.readWindow = 5ms;
    auto pool = NewConnPool(nullptr, options);
    auto peer = co_await admit(pool);
    for (std::uint16_t option : {1, 2, 3, 4}) co_await writeRawFrame(*peer, controlFrame(option, 8));
    co_await testing::sleepFor(50ms);  // ten idle windows
    EXPECT_TRUE((co_await syncProbe(*peer)).empty());
    EXPECT_EQ(pool->PoolSize(), 1u);
    co_await pool->Release();
  }());
}

TEST(PoolTest, CutOffHeaderClosesTheChannelAfterOneWindow) {
  runLoop([]() -> Task<void> {
    LogCapture log;
    PoolOptions options;
    options.readWindow = 20ms;
    auto pool = NewConnPool(nullptr, options);
    auto peer = co_await admit(pool);
    auto bytes = dataFrame(1, 1, bytesOf("x")).bytes();
    co_await peer->write(std::span(*bytes).first(20));
    std::vector<std::byte> b(10);
    EXPECT_FALSE((co_await peer->read(b)).has_value());
    EXPECT_TRUE(log.has("error: closing connection in connpool: timeout after partial read: got 20 of 52 bytes"));
    co_await pool->Release();
  }());
}

TEST(PoolTest, SilentPeerIsDroppedAfterThreeUnansweredProbes) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    platform::FakeClock clock;
    PoolOptions options;
    options.clock = &clock;
    auto pool = NewConnPool(nullptr, options);
    auto peer = co_await admit(pool, true);

    // One tick: its probe, read off the channel.
    auto tick = [&]() -> Task<std::optional<testing::RawFrame>> {
      auto next = startTask(ex, readRawFrame(*peer));
      co_await yieldLoop(10);
      clock.advance(kKeepAlivePeriod);
      auto raw = co_await next->wait();
      if (!raw) co_return std::nullopt;
      co_return std::move(*raw);
    };
    auto p1 = co_await tick();
    CO_ASSERT_TRUE(p1.has_value());
    EXPECT_EQ(p1->f.option, kOptionProbe);
    EXPECT_EQ(p1->bytes.size(), kFixedFrameSize);  // the pool's form: fixed until told
    auto p2 = co_await tick();  // p1 unanswered: missed 1
    CO_ASSERT_TRUE(p2.has_value());
    // A reply to the replaced probe changes nothing; one to the latest resets the count.
    auto stale = controlFrame(kOptionProbeReply, p1->f.connID);
    co_await writeRawFrame(*peer, stale);
    auto p3 = co_await tick();  // missed 2
    CO_ASSERT_TRUE(p3.has_value());
    clock.advance(15ms);
    auto answer = controlFrame(kOptionProbeReply, p3->f.connID);
    co_await writeRawFrame(*peer, answer);
    co_await yieldLoop(10);
    EXPECT_EQ(pool->Metrics()[0]->NumMeasurements(), 1);
    EXPECT_EQ(pool->Metrics()[0]->Max(), 15ms);

    // From now on silent: probes at three ticks, closed at the fourth.
    for (int i = 0; i < 3; ++i) {
      auto p = co_await tick();
      CO_ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->f.option, kOptionProbe);
    }
    EXPECT_EQ(pool->PoolSize(), 1u);
    auto end = co_await tick();
    EXPECT_FALSE(end.has_value());
    co_await yieldLoop(20);
    EXPECT_EQ(pool->PoolSize(), 0u);
    co_await pool->Release();
  }());
}

// A peer that stops reading holds a data write, and the probes behind it,
// in flight; the channel is failed once nothing has moved for the time the
// prober gives a silent peer.
TEST(PoolTest, PeerThatStopsReadingIsDroppedAtTheProbersGiveUpTime) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    platform::FakeClock clock;
    PoolOptions options;
    options.clock = &clock;
    auto pool = NewConnPool(nullptr, options);
    auto peer = co_await admit(pool, true);
    auto [local, far] = platform::makePipe(ex);
    auto stream = pool->Relay(1, local);
    CO_ASSERT_TRUE(stream.has_value());
    auto data = bytesOf("stuck");
    auto write = startTask(ex, (*stream)->Write(data));  // the peer never reads it
    co_await yieldLoop(10);
    for (int tick = 1; tick <= 3; ++tick) {
      clock.advance(kKeepAlivePeriod);
      co_await yieldLoop(10);
      EXPECT_EQ(pool->PoolSize(), 1u) << tick * 30 << " s";
    }
    EXPECT_FALSE(write->done());
    clock.advance(kKeepAlivePeriod);  // 120 s without progress
    co_await yieldLoop(50);
    EXPECT_EQ(pool->PoolSize(), 0u);
    EXPECT_TRUE(write->done());
    std::vector<std::byte> b(kFixedFrameSize);
    EXPECT_FALSE((co_await peer->read(b)).has_value());  // closed
    co_await pool->Release();
  }());
}

// The frames of one stream that fill its permits and hold the read loop of
// the channel, with the stream the resolver got.
Task<std::shared_ptr<Conn>> holdReadLoop(platform::Stream& peer, QueueResolver& resolver) {
  auto payload = bytesOf("0123456789");
  for (std::size_t i = 0; i <= kStreamPermits; ++i) co_await writeRawFrame(peer, dataFrame(1, 5, payload));
  auto stream = co_await resolver.streams.pop();
  co_return stream ? *stream : nullptr;
}

// Reads the stream until it fails; true when that comes within its permits'
// worth of reads (what it had queued, then the end).
Task<bool> endsAfterWhatItHad(Conn& stream) {
  std::vector<std::byte> b(kMaxPayload);
  for (std::size_t i = 0; i <= kStreamPermits; ++i) {
    if (!co_await stream.Read(b)) co_return true;
  }
  co_return false;
}

// A channel ended while one stream's flow control holds its read loop (the
// prober giving up on it, here) leaves the pool at once, so a keeper can
// replace it, and every stream on it ends.
TEST(PoolTest, AChannelEndedWhileAStreamHoldsItsReadLoopLeavesThePool) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    platform::FakeClock clock;
    PoolOptions options;
    options.clock = &clock;
    auto resolver = std::make_shared<QueueResolver>();
    auto pool = NewConnPool(resolver, options);
    auto peer = co_await admit(pool, true);
    auto held = co_await holdReadLoop(*peer, *resolver);
    CO_ASSERT_TRUE(held != nullptr);
    auto payload = bytesOf("behind");
    auto behind = startTask(ex, writeRawFrame(*peer, dataFrame(2, 5, payload)));
    // The peer reads the probes and never answers them.
    auto probes = startTask(ex, [](StreamPtr p) -> Task<int> {
      int n = 0;
      while (co_await readRawFrame(*p)) ++n;
      co_return n;
    }(peer));
    for (int tick = 0; tick <= kMaxMissedProbes; ++tick) {
      co_await yieldLoop(20);
      clock.advance(kKeepAlivePeriod);
    }
    co_await yieldLoop(50);
    EXPECT_EQ(pool->PoolSize(), 0u);
    EXPECT_TRUE(pool->Metrics().at(0)->IsClosed());
    EXPECT_EQ(co_await probes->wait(), kMaxMissedProbes);
    EXPECT_TRUE(behind->done());
    EXPECT_TRUE(co_await endsAfterWhatItHad(*held));
    EXPECT_EQ(resolver->calls, 1);  // the stream behind was never started
    co_await pool->Release();
  }());
}

// With a stall limit (the gateway's channels, which have no prober), a stream
// that has had no permit for the limit is closed, with a close frame to the
// peer, and the read loop reads on; the channel stays. The limit runs from
// the moment the stream took its last permit, so a stream that was idle for
// longer than the limit before it filled up still gets all of it.
TEST(PoolTest, AStreamWithoutPermitsForTheStallLimitIsClosedAndTheChannelReadsOn) {
  runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    platform::FakeClock clock;
    PoolOptions options;
    options.clock = &clock;
    options.streamStallLimit = 10s;
    auto resolver = std::make_shared<QueueResolver>();
    auto pool = NewConnPool(resolver, options);
    auto peer = co_await admit(pool);
    auto payload = bytesOf("0123456789");
    co_await writeRawFrame(*peer, dataFrame(1, 5, payload));
    auto popped = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(popped.has_value());
    std::shared_ptr<Conn> held = *popped;
    std::vector<std::byte> b(kMaxPayload);
    EXPECT_EQ((co_await held->Read(b)).value_or(0), payload.size());
    clock.advance(60s);

    for (std::size_t i = 0; i <= kStreamPermits; ++i) co_await writeRawFrame(*peer, dataFrame(1, 5, payload));
    auto probe = startTask(ex, writeRawFrame(*peer, controlFrame(kOptionProbe, 7)));
    auto back = startTask(ex, [](StreamPtr p) -> Task<std::vector<std::uint16_t>> {
      std::vector<std::uint16_t> options;  // of the frames up to the probe's reply, in order
      while (auto raw = co_await readRawFrame(*p)) {
        if (raw->f.option == kOptionClose) {
          EXPECT_EQ(raw->f.connID, 1u);
        }
        options.push_back(raw->f.option);
        if (raw->f.option == kOptionProbeReply) break;
      }
      std::ranges::sort(options);
      co_return options;
    }(peer));
    clock.advance(options.streamStallLimit - 1ns);
    co_await yieldLoop(50);
    EXPECT_FALSE(probe->done());  // still held, nothing sent
    EXPECT_FALSE(back->done());

    clock.advance(1ns);
    EXPECT_TRUE(co_await probe->wait());
    const std::vector<std::uint16_t> sent = {kOptionClose, kOptionProbeReply};  // in either order
    EXPECT_EQ(co_await back->wait(), sent);
    EXPECT_TRUE(co_await endsAfterWhatItHad(*held));
    // The channel serves the next stream.
    auto behind = bytesOf("behind");
    co_await writeRawFrame(*peer, dataFrame(2, 5, behind));
    auto next = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(next.has_value());
    auto n = co_await (*next)->Read(b);
    EXPECT_EQ(textOf(std::span(b).first(n.value_or(0))), "behind");
    EXPECT_EQ(pool->PoolSize(), 1u);
    co_await pool->Release();
  }());
}

}  // namespace
}  // namespace qrytide::tunnel
