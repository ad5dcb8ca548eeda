#include "platform/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>

#include <string>
#include <vector>
#include <boost/asio/detached.hpp>

#include "platform/pipe.h"
#include "platform/prefixed.h"
#include "support/async.h"

namespace qrytide::platform {
namespace {

// Writes each chunk on one end of a pipe, then closes it, while the other end
// does readFull calls of the given sizes: their texts, or "error: ...".
Task<std::vector<std::string>> readFullOverPipe(std::vector<std::string> chunks, std::vector<std::size_t> sizes) {
  auto [a, b] = makePipe(co_await asio::this_coro::executor);
  asio::co_spawn(
      a->get_executor(),
      [](StreamPtr w, std::vector<std::string> chunks) -> Task<void> {
        for (const auto& c : chunks) {
          Status st = co_await w->write(c);
          if (!st) break;
        }
        w->close();
      }(a, std::move(chunks)),
      asio::detached);
  std::vector<std::string> out;
  for (std::size_t n : sizes) {
    std::string buf(n, '\0');
    Status st = co_await readFull(*b, std::as_writable_bytes(std::span(buf)));
    out.push_back(st ? buf : "error: " + st.error().message());
  }
  co_return out;
}

TEST(ReadFullTest, FillsTheBufferAcrossWritesAndTellsACutFromAnEnd) {
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
    std::vector<std::size_t> sizes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"across writes", {"ab", "cd", "e"}, {4, 1}, {"abcd", "e"}},
      {"one write over two reads", {"abcdef"}, {2, 4}, {"ab", "cdef"}},
      {"end before the first byte", {"ab"}, {2, 3}, {"ab", "error: EOF"}},
      {"end part-way", {"abc"}, {2, 3}, {"ab", "error: unexpected EOF"}},
      {"empty buffer reads nothing", {"x"}, {0, 1}, {"", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::runLoop(readFullOverPipe(c.chunks, c.sizes)), c.want);
  }
}

// The prefix comes first, through every way of reading (the fast ones and the
// Asio operation), then the connection's own bytes; writes go straight on.
TEST(PrefixedStreamTest, PrefixFirstThenTheConnection) {
  testing::runLoop([]() -> Task<void> {
    auto [a, b] = makePipe(co_await asio::this_coro::executor);
    StreamPtr s = withPrefix(b, "prefix");
    char buf[4];
    auto now = s->tryReadNow(asio::buffer(buf, 2));
    CO_ASSERT_TRUE(now.has_value());
    EXPECT_EQ(std::string(buf, now->second), "pr");
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf, 2), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, n), "ef");
    EXPECT_FALSE(s->canReadScatter());  // a pipe cannot, prefix or not
    // Pipe writes wait for their reader.
    auto own = testing::startTask(a->get_executor(), a->write("own"));
    std::string got;
    while (got.size() < 5) {
      auto r = co_await s->read(std::as_writable_bytes(std::span(buf)));
      CO_ASSERT_TRUE(r);
      got.append(buf, *r);
    }
    EXPECT_EQ(got, "ixown");
    EXPECT_TRUE(co_await own->wait());
    auto back = testing::startTask(a->get_executor(), s->write("back"));
    auto n2 = co_await a->read(std::as_writable_bytes(std::span(buf)));
    CO_ASSERT_TRUE(n2);
    EXPECT_EQ(std::string(buf, *n2), "back");
    EXPECT_TRUE(co_await back->wait());
  }());
}

}  // namespace
}  // namespace qrytide::platform
