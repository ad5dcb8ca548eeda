// The service tunnel under channel faults: the fake edge carries 1 MiB
// streams through a started tunnel's four data channels to a local echo
// service while it cuts one channel after another, and the pool keeper, on a
// FakeClock the test moves one tick at a time, refills the pool.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <set>

#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/service/tunnel.h"
#include "platform/pipe.h"
#include "support/async.h"
#include "support/echo_server.h"
#include "support/peer_process.h"
#include "support/stream_io.h"
#include "tunnel/conn.h"
#include "tunnel/flow.h"
#include "tunnel/relay_io.h"
#include "wirlet/client/tunnel.h"

namespace qrytide {
namespace {

using namespace std::chrono_literals;
using platform::StreamPtr;
using platform::Task;
using testing::until;

using Digest = std::array<unsigned char, 32>;
Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// How one stream ended.
struct Outcome {
  std::string channel;  // the remote address of the edge's data channel it ran on
  std::size_t received = 0;
  bool complete = false;    // all bytes back, with the digest of the bytes sent
  bool prefixOk = true;     // what came back is the start of what was sent
  std::string error;
};

constexpr int kChannels = 4;
constexpr int kStreams = 200;
constexpr int kConcurrent = 16;
constexpr std::size_t kStreamBytes = 1 << 20;
constexpr int kCuts = 20;
constexpr auto kKeeperTick = 100ms;

// Opens a stream from the edge, sends the data in pieces that do not line up
// with frames and reads the echo back.
// Every byte read back is also counted in moved, so the test can tell a
// slow run from a hung one.
Task<Outcome> roundTrip(platform::Executor ex, tunnel::ConnPoolPtr edgePool, std::uint64_t flowID,
                        std::string data, std::size_t& moved) {
  Outcome out;
  auto [local, visitor] = platform::makePipe(ex);
  auto stream = edgePool->Relay(flowID, local);
  if (!stream) {
    out.error = "relay: " + stream.error().message();
    co_return out;
  }
  out.channel = (*stream)->channel ? (*stream)->channel->remoteAddress() : "";
  platform::spawn(ex, tunnel::RelayConnEx(local, *stream, true), "visitor copy");
  auto writer = testing::startTask(ex, testing::writeInPieces(visitor, data));
  std::string got;
  std::vector<std::byte> buf(65536);
  while (got.size() < data.size()) {
    auto n = co_await visitor->read(buf);
    if (!n) {
      out.error = n.error().message();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    moved += *n;
  }
  (void)co_await writer->wait();
  (void)visitor->close();
  out.received = got.size();
  out.prefixOk = got.size() <= data.size() && std::string_view(data).substr(0, got.size()) == got;
  out.complete = out.error.empty() && sha256(got) == sha256(data);
  co_return out;
}

class ServiceFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.start();
    // Server discovery asks a name server that does not answer, so the
    // client keeps the edge's address.
    doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
    service::TLSInsecure = true;
  }
  void TearDown() override {
    wirlet::client::SetDefaultClient(nullptr);
    doh::SetNameServers("");
    service::TLSInsecure = false;
  }


  platform::Loop loop;
  platform::FakeClock clock;
};

TEST_F(ServiceFaultTest, CutChannelsEndTheirStreamsAndThePoolRefillsWhileOtherStreamsStayByteExact) {
  std::vector<Outcome> outcomes;
  std::set<std::string> cut;
  std::vector<std::string> events;
  int refillsInOneTick = 0;
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto started = fakes::FakeEdge::start(ex, {.tls = true, .serverPool = true});
    CO_ASSERT_TRUE(started.has_value());
    auto edge = *started;
    edge->script.poolSize = kChannels;
    testing::EchoServer echo(ex);
    const int publicPort = 40000 + echo.port() % 20000;

    Configuration config;
    config.ServerHost = "127.0.0.1:" + std::to_string(edge->port());
    config.ServerKey = edge->script.key;
    config.Ports = {std::make_shared<wirlet::PortServiceRule>(
        wirlet::PortServiceRule{.Port = publicPort, .Destination = "127.0.0.1", .DstPort = echo.port()})};
    service::TunnelSettings settings;
    settings.clock = &clock;
    settings.keeperTick = kKeeperTick;
    auto tun = std::make_shared<service::Tunnel>(ex, settings);
    CO_ASSERT_TRUE((co_await tun->Init(&config)).has_value());
    tun->OnSetupEvent([&](const service::TunEventPayload&) { events.push_back("tunSetup"); });
    tun->OnSessionTerminated([&](const service::TunEventPayload&) { events.push_back("sessionTerminated"); });
    tun->OnDisconnect([&](const service::TunEventPayload&) { events.push_back("disconnect"); });
    tun->Start();
    CO_ASSERT_TRUE(co_await until([&] { return !events.empty(); }));
    auto pool = tun->GetConnPool();
    // The keeper adds one channel per tick up to the grant.
    for (int i = 1; i < kChannels; ++i) {
      CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 3; }));  // keeper, keep-alive, writer
      clock.advance(kKeeperTick);
      CO_ASSERT_TRUE(co_await until([&] { return pool->PoolSize() == std::size_t(i + 1); }));
    }
    CO_ASSERT_TRUE(co_await until([&] { return edge->pool->PoolSize() == kChannels; }));

    const std::uint64_t flowID = tunnel::Flow{.Protocol = "tcp", .SrcPort = publicPort}.ID();
    outcomes.resize(kStreams);
    int next = 0, finished = 0;
    std::size_t moved = 0;
    auto worker = [&]() -> Task<void> {
      while (next < kStreams) {
        const int i = next++;
        std::string data(kStreamBytes, '\0');
        std::mt19937 rng(static_cast<unsigned>(i));
        for (auto& ch : data) ch = static_cast<char>(rng());
        outcomes[i] = co_await roundTrip(ex, edge->pool, flowID, std::move(data), moved);
        ++finished;
      }
    };
    for (int w = 0; w < kConcurrent; ++w) platform::spawn(ex, worker(), "fault-run streams");

    // Always the newest channel: the first three are never cut.
    for (int c = 0; c < kCuts; ++c) {
      co_await testing::sleepFor(200ms);
      const std::size_t victim = edge->channels.size() - 1;
      cut.insert(edge->channels[victim]->remoteAddress());
      edge->cutChannel(victim);
      CO_ASSERT_TRUE(co_await until([&] { return pool->PoolSize() == kChannels - 1; }));
      CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 3; }));
      clock.advance(kKeeperTick);
      if (co_await until([&] { return pool->PoolSize() == kChannels; })) ++refillsInOneTick;
    }
    // Every stream ends, by its bytes or by an error. A loaded machine makes
    // the run slow, not stuck: only 30 s without a byte moving counts as a hang.
    for (int idle = 0; idle < 300 && finished < kStreams; ++idle) {
      const std::size_t before = moved;
      co_await testing::sleepFor(100ms);
      if (moved != before) idle = 0;
    }
    EXPECT_EQ(finished, kStreams) << "streams still running, no byte moved for 30 s";
    EXPECT_TRUE((co_await tun->Shutdown()).has_value());
    edge->close();
    // Streams left (after a hang) now fail at once; the workers use this frame.
    co_await until([&] { return finished == kStreams; });
  }());

  EXPECT_EQ(refillsInOneTick, kCuts);
  EXPECT_EQ(std::count(events.begin(), events.end(), "sessionTerminated"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect"), 0);
  int onCut = 0, cutFailed = 0;
  for (int i = 0; i < kStreams; ++i) {
    const auto& o = outcomes[i];
    SCOPED_TRACE(::testing::Message() << "stream " << i << " on " << o.channel << ": " << o.received
                                      << " bytes, " << (o.error.empty() ? "no error" : o.error));
    EXPECT_TRUE(o.prefixOk) << "wrong bytes";
    if (cut.contains(o.channel)) {
      ++onCut;
      if (!o.complete) ++cutFailed;
      EXPECT_TRUE(o.complete || !o.error.empty() || o.received < kStreamBytes);
    } else {
      EXPECT_TRUE(o.complete) << "a stream on a channel never cut did not arrive whole";
    }
  }
  // The cuts hit streams in flight.
  EXPECT_GT(cutFailed, 0) << onCut << " streams ran on cut channels";
}

}  // namespace
}  // namespace qrytide
