/*
 * Checks an in-memory listener that passes existing streams from one coroutine to another, and the
 * connection wrapper that reports a visitor's address in place of the stream's own. Each
 * asynchronous test runs on an event loop and uses a pipe pair instead of sockets. Operations that
 * block until the other side acts are started as separate tasks, so the test body can play that
 * other side and then collect their results.
 */
#include "modules/resolver/listener.h"

#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "support/async.h"
#include "support/stream_io.h"

namespace qrytide::resolver {
namespace {

using platform::Task;

constexpr std::string_view kClosedText = "error in resolver.Listener.Accept().  listener was probably closed";

TEST(ResolverListener, HandsOverOneConnectionPerAcceptAndFailsAtOnceWhenClosed) {
  testing::runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto listener = NewListener(ex);
    EXPECT_EQ(listener->Addr(), "");
    auto [mine, theirs] = platform::makePipe(ex);
    // The hand-over waits for an Accept: there is no queue.
    auto handed = testing::startTask(ex, listener->AcceptClient(theirs));
    // Gives the started task turns on the loop; without them, the check below would pass merely
    // because the task had not run yet.
    co_await testing::yieldLoop(5);
    EXPECT_FALSE(handed->done());
    auto accepted = co_await listener->Accept();
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, theirs);
    EXPECT_TRUE((co_await handed->wait()).has_value());

    // A waiting Accept ends with the close; later calls fail without waiting.
    auto waiting = testing::startTask(ex, listener->Accept());
    // Lets Accept begin waiting before the close, otherwise this would exercise the same path as
    // the later call.
    co_await testing::yieldLoop(5);
    EXPECT_TRUE(listener->Close().has_value());
    // Closing twice is allowed, and the second call also reports success.
    EXPECT_TRUE(listener->Close().has_value());
    auto ended = co_await waiting->wait();
    CO_ASSERT_TRUE(!ended.has_value());
    EXPECT_EQ(ended.error().message(), kClosedText);
    EXPECT_TRUE(ended.error().is(platform::ErrorKind::closed));
    auto later = co_await listener->Accept();
    CO_ASSERT_TRUE(!later.has_value());
    EXPECT_EQ(later.error().message(), kClosedText);
    // The sending side is refused with the same text, even though it names Accept.
    auto refused = co_await listener->AcceptClient(mine);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message(), kClosedText);
  }());
}

TEST(ResolverListener, RemoteAddrConnShowsTheVisitorAndRunsItsCallbackOnClose) {
  struct Case {
    std::string address;
    int port;
    std::string shown;
  };
  // An IPv4-mapped address is shown as plain IPv4, while real IPv6 gets brackets to keep its
  // colons apart from the port's.
  const Case cases[] = {
      {"203.0.113.7", 4711, "203.0.113.7:4711"},
      {"::ffff:198.51.100.2", 1024, "198.51.100.2:1024"},
      {"2001:db8::7", 65535, "[2001:db8::7]:65535"},
      {"250.0.0.1", 2000, "250.0.0.1:2000"},
  };
  for (const auto& c : cases) EXPECT_EQ((remoteAddr{c.address, c.port}.String()), c.shown) << c.address;
  EXPECT_EQ(remoteAddr{}.Network(), "tcp");

  testing::runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = platform::makePipe(ex);
    // Declared before the connection because the callback holds a reference to it.
    std::vector<std::string> closed;
    auto conn =
        NewRemoteAddrConn(near, "2001:db8::7", 4711, [&](const remoteAddr& a) { closed.push_back(a.String()); });
    EXPECT_EQ(conn->remoteAddress(), "[2001:db8::7]:4711");
    EXPECT_EQ(conn->localAddress(), near->localAddress());
    // The pipe hands bytes over: each write waits for the far end's read.
    auto ping = testing::startTask(ex, testing::writeText(conn, "ping"));
    EXPECT_EQ(co_await testing::readText(far), "ping");
    EXPECT_EQ(co_await ping->wait(), "ok");
    auto pong = testing::startTask(ex, testing::writeText(far, "pong"));
    EXPECT_EQ(co_await testing::readText(conn), "pong");
    EXPECT_EQ(co_await pong->wait(), "ok");
    EXPECT_TRUE(conn->close().has_value());
    (void)conn->close();
    // Two closes leave one entry, so the callback runs only once.
    EXPECT_EQ(closed, std::vector<std::string>{"[2001:db8::7]:4711"});
    // Closing the wrapper also ends the wrapped stream, which the far end reads as EOF.
    EXPECT_EQ(co_await testing::readText(far), "error: EOF");
  }());
}

}  // namespace
}  // namespace qrytide::resolver
