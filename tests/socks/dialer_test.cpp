/*
 * Dials a local TCP target through a Dante proxy and checks the traffic in both directions, the
 * password cases and the exact error texts. The exchange helper runs the whole path and folds the
 * outcome into one string, either both texts joined by a bar or the error. The last test calls the
 * bare handshake on a connection it opened itself, where a refusal comes back without the "socks
 * connect" prefix that Dialer adds.
 */
#include "socks/dialer.h"
#include "socks/client.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "platform/tcp.h"
#include "support/async.h"
#include "support/dante.h"
#include "support/stream_io.h"

namespace qrytide::socks {
namespace {

using namespace std::chrono_literals;
using platform::Loop;
using platform::StreamPtr;
using platform::Task;
using testing::Dante;
using testing::readText;
using testing::startTask;

// A target that greets at once and then echoes one read: the greeting arrives
// right behind the proxy's CONNECT reply, so a dialer that reads too much loses it.
Task<bool> greetAndEcho(platform::TcpListener& l) {
  // The listener is held by reference, so a caller must wait for this task before letting the
  // listener go.
  auto s = co_await l.accept();
  if (!s) co_return false;
  auto conn = *s;
  co_await conn->write("hello");
  auto got = co_await readText(conn);
  co_await conn->write("echo:" + got);
  conn->close();
  co_return true;
}

class SocksDialer : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }

  // Dials the target through the proxy and checks both directions.
  std::string exchange(const Dialer& d) {
    std::string out;
    loop.run([&]() -> Task<void> {
      // Port 0 lets the system pick a free port; address() then gives the one to dial.
      auto l = std::move(*platform::listenTcp(loop.executor(), "127.0.0.1:0"));
      auto served = startTask(loop.executor(), greetAndEcho(*l));
      auto c = co_await d.Dial("tcp", l->address());
      if (!c) {
        out = "error: " + c.error().message();
        // After a failed dial no connection may ever reach the target. Closing the listener ends
        // its pending accept; otherwise the wait below could hang.
        l->close();
        co_await served->wait();
        co_return;
      }
      StreamPtr conn = *c;
      // The greeting is read before "ping" is sent, and the target echoes only after that, so the
      // two texts cannot merge into one read.
      out = co_await readText(conn);
      co_await conn->write("ping");
      out += "|" + co_await readText(conn);
      co_await served->wait();
    }());
    return out;
  }

  Loop loop;
};

TEST_F(SocksDialer, ThroughDanteWithAndWithoutPassword) {
  Dante open(false);
  Dante guarded(true);
  EXPECT_EQ(exchange(Dialer(open.address(), std::nullopt)), "hello|echo:ping");
  EXPECT_EQ(exchange(Dialer(guarded.address(), Auth{Dante::kUser, Dante::kPassword})), "hello|echo:ping");
  // A dialer with credentials still works with a proxy that asks for none.
  EXPECT_EQ(exchange(Dialer(open.address(), Auth{Dante::kUser, Dante::kPassword})), "hello|echo:ping");

  struct Case {
    std::string proxy;
    std::optional<Auth> auth;
    std::string reason;
  };
  const Case refused[] = {
      {guarded.address(), std::nullopt, "no acceptable authentication methods"},
      {guarded.address(), Auth{Dante::kUser, "wrong"}, "username/password authentication failed"},
  };
  for (const auto& c : refused) {
    auto got = exchange(Dialer(c.proxy, c.auth));
    // The target's port differs from run to run, so only the text before and after it is compared.
    EXPECT_TRUE(got.starts_with("error: socks connect tcp " + c.proxy + "->127.0.0.1:")) << got;
    EXPECT_TRUE(got.ends_with(": " + c.reason)) << got;
  }
}

TEST_F(SocksDialer, ProxyRefusalsAndBadInput) {
  Dante open(false);
  Dialer d(open.address(), std::nullopt);
  // Nothing should listen on this port. It serves first as a target behind the proxy, then as the
  // address of the proxy itself.
  int closed = testing::freePort();
  struct Case {
    std::string network, address, reason;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.2:80", "connection not allowed by ruleset"},  // outside the proxy's pass rule
      {"tcp", "127.0.0.1:" + std::to_string(closed), "connection refused"},
      {"udp", "127.0.0.1:53", "network not implemented"},
      {"tcp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:70000", "invalid port 70000"},
      {"tcp", std::string(256, 'a') + ":80", "host name too long"},
  };
  loop.run([&]() -> Task<void> {
    for (const auto& c : cases) {
      auto r = co_await d.Dial(c.network, c.address);
      // GoogleTest's fatal assertions contain a plain return, which a coroutine does not allow, so
      // the failure is recorded and the loop moves on before error() is read.
      if (r) {
        ADD_FAILURE() << c.address << " dialled";
        continue;
      }
      // Every failure carries the same prefix, with the address as the caller wrote it, even when
      // its port is missing or, like 70000, out of range.
      EXPECT_EQ(r.error().message(),
                "socks connect " + c.network + " " + open.address() + "->" + c.address + ": " + c.reason);
    }
    // With the proxy unreachable, the TCP error is nested behind the usual prefix, so the closed
    // port appears twice in the text.
    auto noProxy = co_await Dialer("127.0.0.1:" + std::to_string(closed), std::nullopt).Dial("tcp", "127.0.0.1:80");
    CO_ASSERT_TRUE(!noProxy);
    EXPECT_EQ(noProxy.error().message(), fmt::format("socks connect tcp 127.0.0.1:{0}->127.0.0.1:80: dial tcp "
                                                     "127.0.0.1:{0}: connect: connection refused",
                                                     closed));
  }());
}

// The handshake alone, over a TCP connection to the proxy: the target's
// greeting, sent right behind the CONNECT reply, arrives intact.
TEST_F(SocksDialer, DialOverTcpToDanteKeepsTheTargetsGreeting) {
  Dante open(false);
  loop.run([&]() -> Task<void> {
    auto l = std::move(*platform::listenTcp(loop.executor(), "127.0.0.1:0"));
    auto served = startTask(loop.executor(), greetAndEcho(*l));
    auto conn = co_await platform::dialTcp(open.address(), 5s);
    CO_ASSERT_TRUE(conn.has_value());
    // Dial works on a stream the caller keeps, so the same connection carries the target's traffic
    // afterwards.
    auto st = co_await Dial(**conn, "127.0.0.1", static_cast<std::uint16_t>(l->port()), kDialLimit);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    EXPECT_EQ(co_await readText(*conn), "hello");
    co_await (*conn)->write("ping");
    EXPECT_EQ(co_await readText(*conn), "echo:ping");
    EXPECT_TRUE(co_await served->wait());
    // Outside the proxy's pass rule: its refusal.
    auto refused = co_await platform::dialTcp(open.address(), 5s);
    // The first connection is already tied to its target, so a second request needs a fresh one.
    CO_ASSERT_TRUE(refused.has_value());
    auto no = co_await Dial(**refused, "127.0.0.2", 80, kDialLimit);
    // The bare handshake reports only that CONNECT failed; for the same target, Dialer gives the
    // proxy's reason, "connection not allowed by ruleset".
    EXPECT_EQ(no ? "ok" : no.error().message(), "CONNECT failure");
  }());
}

}  // namespace
}  // namespace qrytide::socks
