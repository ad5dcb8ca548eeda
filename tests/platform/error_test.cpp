#include "platform/error.h"

#include <gtest/gtest.h>

#include "platform/stream.h"

namespace qrytide::platform {
namespace {

TEST(Error, SentinelTextsAndKinds) {
  struct Case {
    const Error& err;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {EofError(), "EOF", ErrorKind::eof},
      {UnexpectedEofError(), "unexpected EOF", ErrorKind::unexpectedEof},
      {ClosedError(), "use of closed network connection", ErrorKind::closed},
      {TimeoutError(), "i/o timeout", ErrorKind::timeout},
      {CanceledError(), "context canceled", ErrorKind::canceled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_TRUE(c.err.is(c.kind));
    EXPECT_TRUE(c.err.is(c.err));
    EXPECT_EQ(c.err.timeout(), c.kind == ErrorKind::timeout) << c.text;
    // Through the Asio error code and back, the identity survives.
    EXPECT_TRUE(toError(toErrorCode(c.err)).is(c.err)) << c.text;
  }
}

TEST(Error, WrappedCauseStaysRecognisable) {
  Error e = Error::wrap("read frame", Error::wrap("channel 3", TimeoutError()));
  EXPECT_EQ(e.message(), "read frame: channel 3: i/o timeout");
  EXPECT_TRUE(e.timeout());
  EXPECT_TRUE(e.is(TimeoutError()));
  EXPECT_FALSE(e.is(EofError()));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error("EOF").is(EofError()));
  EXPECT_FALSE(Error("EOF").is(ErrorKind::eof));
}

TEST(Error, TryMacrosPropagate) {
  auto inner = [](bool good) -> Result<int> {
    if (!good) return fail("bad input");
    return 7;
  };
  auto outer = [&](bool good) -> Result<int> {
    QRY_TRY(int v, inner(good));
    return v * 2;
  };
  EXPECT_EQ(outer(true).value(), 14);
  EXPECT_EQ(outer(false).error().message(), "bad input");
}

}  // namespace
}  // namespace qrytide::platform
