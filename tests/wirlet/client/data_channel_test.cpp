#include "wirlet/client/data_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"
#include "support/async.h"
#include "support/stream_io.h"

namespace qrytide::wirlet::client {
namespace {

using namespace std::chrono_literals;
using platform::Loop;
using platform::StreamPtr;
using platform::Task;
using testing::readText;
using testing::startTask;
using testing::writeText;

TEST(DataChannelRequest, IsAGetWithBothJsonHeadersAndTheJarsCookies) {
  EXPECT_EQ(dataChannelRequest("edge.test:8443", kPoolConnectPath, "session=abc; lb=2"),
            "GET /api/v1.0/pool/connect HTTP/1.1\r\n"
            "Host: edge.test:8443\r\n"
            "Accept: application/json\r\n"
            "Content-Type: application/json\r\n"
            "Cookie: session=abc; lb=2\r\n"
            "\r\n");
  EXPECT_EQ(dataChannelRequest("edge.test", kPoolConnectPath, ""),
            "GET /api/v1.0/pool/connect HTTP/1.1\r\nHost: edge.test\r\n"
            "Accept: application/json\r\nContent-Type: application/json\r\n\r\n");
}

class DataChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  Loop loop;
};

// Reads the whole request head from the edge's end of the pipe.
Task<std::string> readRequest(StreamPtr edge) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto part = co_await readText(edge, 4096);
    if (part.starts_with("error: ")) co_return got + part;
    got += part;
  }
  co_return got;
}

// Writes each text in turn; "ok" or the first error.
Task<std::string> writeAll(StreamPtr s, std::vector<std::string> texts) {
  for (auto& t : texts) {
    auto r = co_await writeText(s, t);
    if (r != "ok") co_return r;
  }
  co_return "ok";
}

TEST_F(DataChannelTest, BytesSentRightBehindTheOkReplyAreReadFirst) {
  // The edge's reply and its first frame arrive in one segment; a reader that
  // parsed the reply with a buffer and handed on the bare connection would
  // lose the frame.
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // what the edge sends, write by write
    std::string afterHead;            // what the channel reads first
  };
  const Case cases[] = {
      {"frame in the reply's segment", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nFRAME-1"}, "FRAME-1"},
      {"frame in a later segment", {"HTTP/1.1 200 OK\r\n\r\n", "FRAME-2"}, "FRAME-2"},
      {"head split mid-terminator", {"HTTP/1.1 200 OK\r\nX-A: 1\r", "\n\r\nFR", "AME-3"}, "FR"},
      {"bare line feeds", {"HTTP/1.0 200 OK\nX-A: 1\n\nFRAME-4"}, "FRAME-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop.run([&]() -> Task<void> {
      auto [client, edge] = platform::makePipe(loop.executor());
      auto opened = startTask(loop.executor(), requestDataChannel(client, dataChannelRequest("e", kPoolConnectPath, "")));
      auto req = co_await readRequest(edge);
      EXPECT_TRUE(req.starts_with("GET /api/v1.0/pool/connect HTTP/1.1\r\n")) << req;
      auto sent = startTask(loop.executor(), writeAll(edge, c.writes));
      auto channel = co_await opened->wait();
      CO_ASSERT_TRUE(channel.has_value());
      // A channel that lost the bytes behind the reply would wait here.
      (*channel)->setReadDeadline(platform::steadyClock().after(10s));
      EXPECT_EQ(co_await readText(*channel), c.afterHead);
      if (c.writes.size() == 3) EXPECT_EQ(co_await readText(*channel), "AME-3");
      EXPECT_EQ(co_await sent->wait(), "ok");
      // The channel still writes to the edge.
      auto w = startTask(loop.executor(), writeText(*channel, "caps"));
      EXPECT_EQ(co_await readText(edge), "caps");
      EXPECT_EQ(co_await w->wait(), "ok");
      (*channel)->close();
      edge->close();
    }());
  }
}

TEST_F(DataChannelTest, RefusalsAndBrokenRepliesCloseTheConnection) {
  struct Case {
    const char* name;
    std::string reply;  // empty: the edge hangs up without a reply
    std::string error;
    bool refused;
  };
  const Case cases[] = {
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden", "could not establish data connection for pool", true},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "could not establish data connection for pool", true},
      {"hang-up", "", "unexpected EOF", false},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\"", false},
      {"bad code", "HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop.run([&]() -> Task<void> {
      auto [client, edge] = platform::makePipe(loop.executor());
      auto opened = startTask(loop.executor(), requestDataChannel(client, dataChannelRequest("e", kPoolConnectPath, "")));
      co_await readRequest(edge);
      if (c.reply.empty()) {
        edge->close();
      } else {
        auto w = startTask(loop.executor(), writeText(edge, c.reply));
        co_await w->wait();
      }
      auto channel = co_await opened->wait();
      CO_ASSERT_TRUE(!channel.has_value());
      EXPECT_EQ(channel.error().message(), c.error);
      EXPECT_EQ(channel.error().is(ErrDataConnRefused()), c.refused);
      // The client's end was closed: the edge sees the end of the stream.
      if (!c.reply.empty()) {
        auto end = co_await readText(edge);
        EXPECT_EQ(end, "error: EOF");
      }
      edge->close();
    }());
  }
}

TEST_F(DataChannelTest, ASilentEdgeEndsAtTheConnectionsDeadline) {
  loop.run([&]() -> Task<void> {
    auto [client, edge] = platform::makePipe(loop.executor());
    client->setDeadline(platform::steadyClock().after(50ms));
    auto opened = startTask(loop.executor(), requestDataChannel(client, dataChannelRequest("e", kPoolConnectPath, "")));
    co_await readRequest(edge);  // and then never answers
    auto channel = co_await opened->wait();
    CO_ASSERT_TRUE(!channel.has_value());
    EXPECT_TRUE(channel.error().is(platform::TimeoutError())) << channel.error().message();
    EXPECT_EQ(co_await readText(edge), "error: EOF");
    edge->close();
  }());
}

}  // namespace
}  // namespace qrytide::wirlet::client
