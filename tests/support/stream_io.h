// Stream helpers for tests: one read or a whole write, reported as text so a
// test can compare data and errors in one EXPECT_EQ.
//   EXPECT_EQ(co_await readText(s), "ping");
//   EXPECT_EQ(co_await readText(s), "error: EOF");
// Compiled once in stream_io.cpp (a coroutine defined in a header gets a
// frame type per file, which link-time optimisation reports as an ODR clash).
#pragma once

#include <string>

#include "platform/stream.h"

namespace qrytide::testing {

// One read into a buffer of `cap` bytes: the bytes read, or "error: <message>".
platform::Task<std::string> readText(platform::StreamPtr s, std::size_t cap = 64);

// Exactly n bytes: them, or "" when the stream fails or ends first.
platform::Task<std::string> readExactText(platform::Stream& s, std::size_t n);

// Writes all of text: "ok", or "error: <message>".
platform::Task<std::string> writeText(platform::StreamPtr s, std::string text);

// Writes data in pieces of `piece` bytes, which need not line up with
// frames; false at the first failed write.
platform::Task<bool> writeInPieces(platform::StreamPtr s, std::string data, std::size_t piece = 10'000);

}  // namespace qrytide::testing
