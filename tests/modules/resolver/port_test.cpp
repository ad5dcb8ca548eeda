#include "modules/resolver/port.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <random>

#include "platform/pipe.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/echo_server.h"
#include "support/silent_listener.h"
#include "support/stream_io.h"
#include "support/tunnel_pair.h"
#include "tunnel/conn.h"
#include "tunnel/relay_io.h"

namespace qrytide::resolver {
namespace {

using namespace std::chrono_literals;
using platform::Loop;
using platform::StreamPtr;
using platform::Task;
using testing::EchoServer;
using testing::readText;
using testing::startTask;

TEST(PortResolver, AddressBracketsIPv6AndKeepsAnEmptyHost) {
  struct Case {
    std::string dest;
    int port;
    std::string address;
  };
  const Case cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"db.internal", 5432, "db.internal:5432"},
      {"::1", 22, "[::1]:22"},
      {"", 80, ":80"},
      {"10.0.0.1", 0, "10.0.0.1:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Port(1, c.dest, c.port).address(), c.address) << c.dest;
}

// A loopback port nobody listens on.
int closedPort(platform::Executor ex) {
  auto l = std::move(*platform::listenTcp(ex, "127.0.0.1:0"));
  int port = l->port();
  l->close();
  return port;
}

class PortResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  Loop loop;
};

TEST_F(PortResolverTest, RelaysAStreamToTheServiceAndBackByteExact) {
  struct Case {
    std::string dest;
  };
  // An empty destination names this machine.
  const Case cases[] = {{"127.0.0.1"}, {""}};
  for (const auto& c : cases) {
  SCOPED_TRACE(c.dest);
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    EchoServer echo(ex);
    const std::uint64_t flow = 0x1234;
    // Options named apart from the await (a temporary there trips g++ 12).
    testing::PoolPairOptions options{.channels = 2, .clientResolver = newPortResolver(flow, c.dest, echo.port())};
    auto pair = co_await testing::PoolPair::overPipes(ex, options);
    CO_ASSERT_TRUE(pair.has_value());
    auto visitor = (*pair)->openFromEdge(flow);
    CO_ASSERT_TRUE(visitor.has_value());

    // More than a frame's payload, in writes that do not line up with frames.
    std::string sent(100'000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : sent) ch = static_cast<char>(rng());
    auto writer = startTask(ex, [](StreamPtr s, std::string data) -> Task<bool> {
      for (std::size_t at = 0; at < data.size(); at += 7000) {
        if (!co_await s->write(std::string_view(data).substr(at, 7000))) co_return false;
      }
      co_return true;
    }(*visitor, sent));
    std::string got;
    while (got.size() < sent.size()) {
      auto part = co_await readText(*visitor, 16384);
      if (part.starts_with("error: ")) {
        ADD_FAILURE() << c.dest << ": " << part << " after " << got.size();
        co_return;
      }
      got += part;
    }
    bool wrote = co_await writer->wait();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes differ";
    (*visitor)->close();
    co_await (*pair)->release();
  }());
  }
}

// Keeps what the wrapped resolver returned, for the test to read.
class Recording final : public tunnel::Resolver {
 public:
  explicit Recording(std::shared_ptr<tunnel::Resolver> inner) : inner_(std::move(inner)) {}
  platform::Status Close() override { return inner_->Close(); }
  Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    auto st = co_await inner_->Resolve(flowID, stream);
    result = st ? "ok" : st.error().message();
    returned.set();
    co_return st;
  }
  // The rule goes away: the wrapped resolver is closed and let go.
  void drop() {
    (void)inner_->Close();
    inner_.reset();
  }
  std::string result;
  platform::Event returned;

 private:
  std::shared_ptr<tunnel::Resolver> inner_;
};

TEST_F(PortResolverTest, ARelayKeepsRunningAfterItsRuleIsRemoved) {
  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    EchoServer echo(ex);
    const std::uint64_t flow = 0x55;
    auto port = newPortResolver(flow, "127.0.0.1", echo.port());
    std::weak_ptr<Port> gone = port;
    auto resolver = std::make_shared<Recording>(std::move(port));
    testing::PoolPairOptions options{.clientResolver = resolver};
    auto pair = co_await testing::PoolPair::overPipes(ex, options);
    CO_ASSERT_TRUE(pair.has_value());
    auto visitor = (*pair)->openFromEdge(flow);
    CO_ASSERT_TRUE(visitor.has_value());
    CO_ASSERT_TRUE(co_await (*visitor)->write("before"));
    EXPECT_EQ(co_await readText(*visitor), "before");

    resolver->drop();
    EXPECT_TRUE(gone.expired());
    CO_ASSERT_TRUE(co_await (*visitor)->write("after"));
    EXPECT_EQ(co_await readText(*visitor), "after");
    (*visitor)->close();
    co_await (*pair)->release();
  }());
}

TEST_F(PortResolverTest, AStreamThatCannotBeJoinedIsFailedTowardsTheEdge) {
  struct Case {
    const char* name;
    int port;  // -1: a loopback port nobody listens on, -2: one that never answers
    bool wrongFlow;
    std::string error;  // what Resolve returns, {} the port
    bool failedFrame;   // the edge's stream ends as failed, not closed
  };
  // A stream of another flow is only closed: its close frame goes out before
  // the pool's stream-failed frame, which then finds no stream at the edge.
  const Case cases[] = {
      {"refused port", -1, false, "dial tcp 127.0.0.1:{}: connect: connection refused", true},
      {"port 0", 0, false, "dial tcp 127.0.0.1:{}: connect: connection refused", true},
      {"silent port", -2, false, "dial tcp 127.0.0.1:{}: i/o timeout", true},
      {"another flow", -1, true, "flow does not match resolver...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop.run([&]() -> Task<void> {
      auto ex = loop.executor();
      const std::uint64_t flow = 77;
      std::optional<testing::SilentListener> silent;
      if (c.port == -2) silent.emplace(loop.context());
      int port = c.port == -1 ? closedPort(ex) : silent ? silent->port : c.port;
      auto port_resolver = newPortResolver(c.wrongFlow ? flow + 1 : flow, "127.0.0.1", port);
      port_resolver->setDialTimeout(150ms);
      auto resolver = std::make_shared<Recording>(port_resolver);
      testing::PoolPairOptions options{.clientResolver = resolver};
      auto pair = co_await testing::PoolPair::overPipes(ex, options);
      CO_ASSERT_TRUE(pair.has_value());
      auto [local, mine] = platform::makePipe(ex);
      auto stream = (*pair)->edge->Relay(flow, local);
      CO_ASSERT_TRUE(stream.has_value());
      platform::spawn(ex, tunnel::RelayConnEx(local, *stream, true), "visitor copy");
      // The client learns of the stream from its first data frame.
      auto w = startTask(ex, testing::writeText(mine, "hello"));
      EXPECT_EQ(co_await w->wait(), "ok");
      // The visitor's side ends, and the edge saw the stream-failed frame.
      auto end = co_await readText(mine);
      EXPECT_TRUE(end.starts_with("error: ")) << end;
      auto returned = co_await resolver->returned.wait();
      EXPECT_TRUE(returned);
      EXPECT_EQ((*stream)->ConnectionError(), c.failedFrame) << c.name;
      EXPECT_TRUE((*stream)->IsClosed()) << c.name;
      EXPECT_EQ(resolver->result, fmt::format(fmt::runtime(c.error), port)) << c.name;
      mine->close();
      co_await (*pair)->release();
    }());
  }
}

}  // namespace
}  // namespace qrytide::resolver
