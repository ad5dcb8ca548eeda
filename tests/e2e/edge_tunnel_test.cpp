// The first whole tunnel: the session client logs in to the fake edge over
// TLS, opens the data channels it was granted into its own channel pool, and
// the fake edge's pool opens streams towards it that the port resolver joins
// to local TCP services.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <map>
#include <random>

#include "fakes/edge.h"
#include "modules/resolver/port.h"
#include "platform/pipe.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/echo_server.h"
#include "support/stream_io.h"
#include "tunnel/conn.h"
#include "tunnel/flow.h"
#include "tunnel/pool.h"
#include "tunnel/relay_io.h"
#include "wirlet/client/tunnel.h"

namespace qrytide {
namespace {

using namespace std::chrono_literals;
using platform::StreamPtr;
using platform::Task;
using testing::EchoServer;
using testing::readText;
using testing::startTask;

// Routes each stream to the port resolver of its flow, as the flow table does.
class ByFlow final : public tunnel::Resolver {
 public:
  platform::Status Close() override { return platform::ok(); }
  Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    auto it = ports.find(flowID);
    if (it == ports.end()) {
      co_await stream->Close();
      co_return platform::fail("no such flow");
    }
    auto st = co_await it->second->Resolve(flowID, stream);
    co_return st;
  }
  std::map<std::uint64_t, std::shared_ptr<resolver::Port>> ports;
};

std::uint64_t tcpFlow(int port) {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = "127.0.0.1", .SrcPort = port}.ID();
}

// The edge opens a stream for the flow; returns the visitor's end of it.
platform::Result<std::pair<StreamPtr, tunnel::ConnPtr>> visit(platform::Executor ex, const tunnel::ConnPoolPtr& edge,
                                                              std::uint64_t flowID) {
  auto [local, visitor] = platform::makePipe(ex);
  auto stream = edge->Relay(flowID, local);
  if (!stream) return platform::fail(stream.error());
  platform::spawn(ex, tunnel::RelayConnEx(local, *stream, true), "visitor copy");
  return std::pair{visitor, *stream};
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// Sends data through the visitor's end in writes that do not line up with
// frames and reads it all back; the bytes read, or "error: ..." on a failure.
Task<std::string> roundTrip(StreamPtr visitor, std::string data) {
  auto ex = visitor->get_executor();
  auto writer = startTask(ex, testing::writeInPieces(visitor, data));
  std::string got;
  while (got.size() < data.size()) {
    auto part = co_await readText(visitor, 65536);
    if (part.starts_with("error: ")) co_return part + " after " + std::to_string(got.size());
    got += part;
  }
  bool wrote = co_await writer->wait();
  if (!wrote) co_return "error: write failed";
  co_return got;
}

class EdgeTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  platform::Loop loop;
};

TEST_F(EdgeTunnelTest, GrantedChannelsCarryStreamsToLocalServicesAndRefusalsBack) {
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto started = fakes::FakeEdge::start(ex, {.tls = true});
    CO_ASSERT_TRUE(started.has_value());
    auto edge = *started;
    constexpr int kChannels = 3;
    edge->script.poolSize = kChannels;
    auto edgePool = tunnel::NewConnPool();
    edge->onDataChannel = [&](StreamPtr ch) { platform::spawn(ex, edgePool->Pool(ch, true, false), "edge admit"); };

    EchoServer echo(ex);
    auto closed = std::move(*platform::listenTcp(ex, "127.0.0.1:0"));
    const int refusedPort = closed->port();
    closed->close();
    auto routes = std::make_shared<ByFlow>();
    const std::uint64_t echoFlow = tcpFlow(echo.port()), refusedFlow = tcpFlow(refusedPort);
    routes->ports[echoFlow] = resolver::newPortResolver(echoFlow, "127.0.0.1", echo.port());
    routes->ports[refusedFlow] = resolver::newPortResolver(refusedFlow, "127.0.0.1", refusedPort);
    auto clientPool = tunnel::NewConnPool(routes);

    // Log in, then open as many channels as the edge granted.
    auto t = *wirlet::client::newTunnelWithURIs({edge->uri()}, true, false);
    auto login = co_await t->Auth("tunnel-key", "2.0.0", "linux", "amd64", false, false);
    CO_ASSERT_TRUE(login.status.has_value());
    CO_ASSERT_TRUE(t->MaxPoolSize == kChannels);
    for (int i = 0; i < t->MaxPoolSize; ++i) {
      auto ch = co_await t->PoolConnect();
      CO_ASSERT_TRUE(ch.has_value());
      co_await clientPool->Pool(*ch, true, true);
    }
    for (int i = 0; i < 1000 && edgePool->PoolSize() < kChannels; ++i) co_await testing::sleepFor(5ms);
    EXPECT_EQ(clientPool->PoolSize(), std::size_t{kChannels});
    EXPECT_EQ(edgePool->PoolSize(), std::size_t{kChannels});

    // Streams on every channel at once, each byte-exact through the echo service.
    const std::size_t sizes[] = {3'000'000, 500'000, 250'000, 1};
    std::vector<std::shared_ptr<testing::Started<std::string>>> trips;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto v = visit(ex, edgePool, echoFlow);
      CO_ASSERT_TRUE(v.has_value());
      sent.push_back(randomBytes(sizes[i], static_cast<unsigned>(i)));
      trips.push_back(startTask(ex, roundTrip(v->first, sent.back())));
    }
    for (std::size_t i = 0; i < trips.size(); ++i) {
      auto got = co_await trips[i]->wait();
      EXPECT_EQ(got.size(), sent[i].size()) << i << ": " << got.substr(0, 100);
      EXPECT_TRUE(got == sent[i]) << "stream " << i << " bytes differ";
    }

    // A local port that refuses: the edge's stream is answered as failed.
    auto refused = visit(ex, edgePool, refusedFlow);
    CO_ASSERT_TRUE(refused.has_value());
    auto [visitor, stream] = *refused;
    EXPECT_EQ(co_await testing::writeText(visitor, "hello"), "ok");
    auto end = co_await readText(visitor);
    EXPECT_TRUE(end.starts_with("error: ")) << end;
    EXPECT_TRUE(stream->ConnectionError());
    EXPECT_TRUE(stream->IsClosed());

    // The channels stay up for further streams.
    auto again = visit(ex, edgePool, echoFlow);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(co_await roundTrip(again->first, "still there"), "still there");
    EXPECT_EQ(clientPool->PoolSize(), std::size_t{kChannels});

    auto out = co_await t->Logout();
    EXPECT_TRUE(out.has_value());
    co_await clientPool->Release();
    co_await edgePool->Release();
    edge->close();
  }());
}

}  // namespace
}  // namespace qrytide
