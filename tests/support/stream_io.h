// Stream helpers for tests: one read or a whole write, reported as text so a
// test can compare data and errors in one EXPECT_EQ.
//   EXPECT_EQ(co_await readText(s), "ping");
//   EXPECT_EQ(co_await readText(s), "error: EOF");
#pragma once

#include <string>

#include "platform/stream.h"

namespace qrytide::testing {

// One read into a buffer of `cap` bytes: the bytes read, or "error: <message>".
inline platform::Task<std::string> readText(platform::StreamPtr s, std::size_t cap = 64) {
  std::string buf(cap, '\0');
  auto r = co_await s->read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  if (!r) co_return "error: " + r.error().message();
  buf.resize(*r);
  co_return buf;
}

// Exactly n bytes: them, or "" when the stream fails or ends first.
inline platform::Task<std::string> readExactText(platform::Stream& s, std::size_t n) {
  std::string buf(n, '\0');
  if (!co_await platform::readFull(s, std::as_writable_bytes(std::span(buf)))) co_return std::string();
  co_return buf;
}

// Writes all of text: "ok", or "error: <message>".
inline platform::Task<std::string> writeText(platform::StreamPtr s, std::string text) {
  auto st = co_await s->write(text);
  co_return st ? "ok" : "error: " + st.error().message();
}

// Writes data in pieces of `piece` bytes, which need not line up with
// frames; false at the first failed write.
inline platform::Task<bool> writeInPieces(platform::StreamPtr s, std::string data, std::size_t piece = 10'000) {
  for (std::size_t at = 0; at < data.size(); at += piece) {
    auto w = co_await s->write(std::string_view(data).substr(at, piece));
    if (!w) co_return false;
  }
  co_return true;
}

}  // namespace qrytide::testing
