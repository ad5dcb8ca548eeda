// Two pools joined by channels, the edge side opening streams with Relay.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "modules/resolver/port.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/tunnel_pair.h"

namespace qrytide::tunnel {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;
using testing::PoolPair;
using testing::PoolPairOptions;

std::vector<std::byte> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(gen() & 0xff);
  return v;
}

Task<Status> writeAll(StreamPtr s, std::vector<std::byte> data) {
  // Several writes of odd sizes, so payloads do not line up with frames.
  std::span<const std::byte> rest(data);
  while (!rest.empty()) {
    auto n = std::min<std::size_t>(rest.size(), 5000);
    QRY_CO_CHECK(co_await s->write(rest.first(n)));
    rest = rest.subspan(n);
  }
  co_return platform::ok();
}

Task<Result<std::vector<std::byte>>> readN(StreamPtr s, std::size_t n) {
  std::vector<std::byte> got(n);
  std::size_t have = 0;
  while (have < n) {
    auto k = co_await s->read(std::span(got).subspan(have));
    if (!k) co_return platform::fail(k.error());
    have += *k;
  }
  co_return got;
}

// Pools joined over TLS on loopback TCP, or over in-memory pipes.
Task<Result<std::unique_ptr<PoolPair>>> pairOver(bool tls, platform::Executor ex, PoolPairOptions options) {
  if (tls) co_return co_await PoolPair::overTls(ex, std::move(options));
  co_return co_await PoolPair::overPipes(ex, std::move(options));
}

// Opens `streams` streams from the edge at once; each writes its own bytes
// and reads the echo back while writing.
Task<int> echoMany(PoolPair& pair, int streams, std::size_t size) {
  auto ex = co_await boost::asio::this_coro::executor;
  int good = 0;
  int finished = 0;
  platform::Event all;
  for (int i = 0; i < streams; ++i) {
    auto s = pair.openFromEdge(1000 + i);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      co_return good;
    }
    platform::spawn(
        ex,
        [](StreamPtr s, std::size_t size, unsigned seed, int& good, int& finished, int total,
           platform::Event& all) -> Task<void> {
          auto data = randomBytes(size + seed % 97, seed);
          auto ex = co_await boost::asio::this_coro::executor;
          auto written = testing::startTask(ex, writeAll(s, data));
          auto echoed = co_await readN(s, data.size());
          (void)co_await written->wait();
          if (echoed && *echoed == data) ++good;
          (void)s->close();
          if (++finished == total) all.set();
        }(*s, size, static_cast<unsigned>(i), good, finished, streams, all),
        "echo client");
  }
  (void)co_await all.wait();
  co_return good;
}

// 500 streams at once over 4 channels, in compact and in fixed form, over
// in-memory pipes and over TLS on loopback TCP.
TEST(PoolPairTest, FiveHundredStreamsEchoByteExact) {
  for (bool tls : {false, true}) {
    for (bool compact : {true, false}) {
      SCOPED_TRACE(std::string(tls ? "tls " : "pipes ") + (compact ? "compact" : "fixed"));
      testing::runLoop([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        PoolPairOptions options{.channels = 4, .clientResolver = std::make_shared<testing::EchoResolver>()};
        options.clientOptions.announceCompact = compact;
        options.edgeOptions.announceCompact = compact;
        auto pair = co_await pairOver(tls, ex, options);
        CO_ASSERT_TRUE(pair.has_value());
        EXPECT_EQ((*pair)->client->PoolSize(), 4u);
        EXPECT_EQ(co_await echoMany(**pair, 500, 9000), 500);
        EXPECT_EQ((*pair)->client->getSparse(), compact ? kSparseCompact : kSparseFixed);
        EXPECT_EQ((*pair)->edge->getSparse(), compact ? kSparseCompact : kSparseFixed);
        std::int64_t carried = 0;
        for (auto& m : (*pair)->client->Metrics()) carried += m->Bandwidth().value;
        EXPECT_GT(carried, 500 * 9000);
        co_await (*pair)->release();
      }());
    }
  }
}

TEST(PoolPairTest, ClientOpenedStreamReachesTheEdgeResolver) {
  testing::runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto resolver = std::make_shared<testing::QueueResolver>();
    PoolPairOptions options{.channels = 1, .edgeResolver = resolver};
    auto pair = co_await PoolPair::overPipes(ex, options);
    CO_ASSERT_TRUE(pair.has_value());
    auto mine = (*pair)->openFromClient(77);
    CO_ASSERT_TRUE(mine.has_value());
    CO_ASSERT_TRUE(co_await (*mine)->write(std::string_view("ping")));
    auto stream = co_await resolver->streams.pop();
    CO_ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->FlowID(), 77u);
    auto got = co_await readN(*stream, 4);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), 4), "ping");
    // Closing the test's end closes the stream: the edge reader sees its end.
    (void)(*mine)->close();
    std::vector<std::byte> b(10);
    auto end = co_await (*stream)->Read(b);
    EXPECT_EQ(end ? std::string("data") : end.error().message(), "EOF");
    co_await (*pair)->release();
  }());
}

// The port resolver's TCP connection as a stream's client: the client pool
// writes payloads into it straight from its channel's read buffer, and what
// the connection does not take at once queues behind. A transfer that fills
// the connection while its reader waits arrives whole and in order, and the
// stream's end reaches the reader after the last byte.
TEST(PoolPairTest, BulkTransferIntoATcpClientArrivesWholeInOrderThenEnds) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "pipes");
    testing::runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto listener = platform::listenTcp(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(listener.has_value());
      constexpr std::uint64_t kFlow = 4242;
      PoolPairOptions options{.channels = 2,
                              .clientResolver = resolver::newPortResolver(kFlow, "127.0.0.1", (*listener)->port())};
      auto pair = co_await pairOver(tls, ex, options);
      CO_ASSERT_TRUE(pair.has_value());
      auto visitor = (*pair)->openFromEdge(kFlow);
      CO_ASSERT_TRUE(visitor.has_value());
      const auto data = randomBytes((6 << 20) + 123, 42);
      auto sent = testing::startTask(ex, [](StreamPtr s, std::vector<std::byte> d) -> Task<Status> {
        QRY_CO_CHECK(co_await writeAll(s, std::move(d)));
        co_return s->close();
      }(*visitor, data));
      auto upstream = co_await (*listener)->accept();
      CO_ASSERT_TRUE(upstream.has_value());
      co_await testing::sleepFor(300ms);  // the connection fills up meanwhile

      std::vector<std::byte> got;
      std::vector<std::byte> buf(64 * 1024);
      std::string end;
      for (;;) {
        auto n = co_await (*upstream)->read(buf);
        if (!n) {
          end = n.error().message();
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(end, "EOF");
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      auto wrote = co_await sent->wait();
      EXPECT_TRUE(wrote.has_value());
      (void)(*upstream)->close();
      co_await (*pair)->release();
    }());
  }
}

// Several streams' frames interleaved on one TLS channel, each into a TCP
// client of its own: the runs of frames handed to a client may wait across
// reads of the channel, and every client still gets its stream's bytes
// whole and in order.
TEST(PoolPairTest, InterleavedBulkTransfersIntoTcpClientsArriveWholeEach) {
  testing::runLoop([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto listener = platform::listenTcp(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(listener.has_value());
    constexpr std::uint64_t kFlow = 4243;
    constexpr int kStreams = 4;
    PoolPairOptions options{.channels = 1,
                            .clientResolver = resolver::newPortResolver(kFlow, "127.0.0.1", (*listener)->port())};
    auto pair = co_await PoolPair::overTls(ex, std::move(options));
    CO_ASSERT_TRUE(pair.has_value());
    std::vector<std::vector<std::byte>> sent;
    for (int i = 0; i < kStreams; ++i) {
      sent.push_back(randomBytes((2 << 20) + 1000 * static_cast<std::size_t>(i), 100 + static_cast<unsigned>(i)));
      auto visitor = (*pair)->openFromEdge(kFlow);
      CO_ASSERT_TRUE(visitor.has_value());
      platform::spawn(
          ex,
          [](StreamPtr s, std::vector<std::byte> d) -> Task<void> {
            if (co_await writeAll(s, std::move(d))) (void)s->close();
          }(*visitor, sent.back()),
          "bulk sender");
    }
    // Every client is read on a task of its own, so that none holds the channel.
    std::vector<std::vector<std::byte>> got(kStreams);
    int ended = 0;
    platform::Event all;
    for (int i = 0; i < kStreams; ++i) {
      auto upstream = co_await (*listener)->accept();
      CO_ASSERT_TRUE(upstream.has_value());
      platform::spawn(
          ex,
          [](StreamPtr s, std::vector<std::byte>& out, int& ended, platform::Event& all) -> Task<void> {
            std::vector<std::byte> buf(64 * 1024);
            for (;;) {
              auto n = co_await s->read(buf);
              if (!n) break;
              out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            (void)s->close();
            if (++ended == kStreams) all.set();
          }(*upstream, got[static_cast<std::size_t>(i)], ended, all),
          "upstream reader");
    }
    (void)co_await all.wait();
    // Clients are accepted in any order: compared as sets.
    std::sort(sent.begin(), sent.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == sent);
    co_await (*pair)->release();
  }());
}

}  // namespace
}  // namespace qrytide::tunnel
