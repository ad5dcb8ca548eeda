#include "platform/http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/deadline.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "support/async.h"

namespace qrytide::platform::http {
namespace {

using testing::runLoop;
using testing::startTask;

// A body whose reads each first let the loop run once: a wait with nothing
// to cancel, as when the bytes have come but their completion has not run.
class YieldingBody : public Body {
 public:
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    std::fill(buf.begin(), buf.end(), std::byte{'x'});
    co_return buf.size();
  }
};

// A visitor that sends no more of its body (for 10 s, which fails the test).
class SilentBody : public Body {
 public:
  Task<Result<std::size_t>> read(std::span<std::byte>) override {
    QRY_CO_CHECK(co_await withTimeout(never_.wait(), std::chrono::seconds(10)));
    co_return fail("no body was expected to arrive");
  }

 private:
  Event never_;
};

// An upstream connection over one end of a pipe; the test holds the other.
Task<std::unique_ptr<UpstreamConn>> pipedConn(StreamPtr end) {
  TransportSettings s;
  s.connect = [end](std::string) -> Task<Result<StreamPtr>> { co_return end; };
  auto c = co_await UpstreamConn::dial("upstream.test:80", false, s);
  co_return std::move(c.value());
}

// stop() ends the writer wherever it waits, and a stopped writer leaves the
// connection's read side alone: an early reply can still be read after it.
TEST(BodySender, StopEndsTheWriterWhereverItWaits) {
  struct Case {
    std::string name;
    std::function<BodyPtr()> body;
    std::int64_t length;
  } cases[] = {
      // The upstream (the pipe's other end) reads nothing, so a write waits.
      {"waiting for room upstream", [] { return std::make_shared<StringBody>(std::string(100000, 'b')); }, 100000},
      {"waiting for the visitor's body", [] { return std::make_shared<SilentBody>(); }, 100000},
      {"between two waits", [] { return std::make_shared<YieldingBody>(); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([](const Case& c) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [ours, theirs] = makePipe(ex);
      // Any wait that stop() leaves alone fails the test with a timeout.
      ours->setDeadline(steadyClock().now() + std::chrono::seconds(10));
      auto conn = co_await pipedConn(ours);
      UpstreamRequest r;
      r.method = "POST";
      r.body = c.body();
      r.contentLength = c.length;
      // The head is read at the upstream's end while it is written (the pipe
      // holds no bytes).
      auto seen = startTask(ex, [](StreamPtr s) -> Task<std::size_t> {
        std::array<std::byte, 512> b;
        auto n = co_await s->read(b);
        co_return n.value_or(0);
      }(theirs));
      auto wrote = co_await conn->writeHead(r);
      CO_ASSERT_TRUE(wrote.has_value());
      auto headBytes = co_await seen->wait();
      EXPECT_GT(headBytes, 0u);

      BodySender body;
      body.start(ex, *conn, r);
      EXPECT_TRUE(body.running());
      auto st = co_await body.stop();
      EXPECT_FALSE(body.running());
      CO_ASSERT_TRUE(!st.has_value());
      EXPECT_TRUE(st.error().is(ErrorKind::canceled)) << st.error().message();

      auto replying = startTask(ex, [](StreamPtr s) -> Task<bool> {
        auto st = co_await s->write(std::string_view("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"));
        co_return st.has_value();
      }(theirs));
      auto head = co_await conn->readHead(false);
      bool replied = co_await replying->wait();
      EXPECT_TRUE(replied);
      CO_ASSERT_TRUE(head.has_value());
      EXPECT_EQ(head->status, 413);
      EXPECT_FALSE(conn->reusable());
      (void)conn->stream()->close();
    }(c));
  }
}

}  // namespace
}  // namespace qrytide::platform::http
