/*
 * Wraps stream reads and writes so that their outcome is a plain string or bool.
 */
#include "support/stream_io.h"

namespace qrytide::testing {

platform::Task<std::string> readText(platform::StreamPtr s, std::size_t cap) {
  std::string buf(cap, '\0');
  auto r = co_await s->read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  if (!r) co_return "error: " + r.error().message();
  buf.resize(*r);
  co_return buf;
}

platform::Task<std::string> readExactText(platform::Stream& s, std::size_t n) {
  std::string buf(n, '\0');
  // Bytes that arrived before a failure are dropped, so a short read never looks like data.
  if (!co_await platform::readFull(s, std::as_writable_bytes(std::span(buf)))) co_return std::string();
  co_return buf;
}

platform::Task<std::string> writeText(platform::StreamPtr s, std::string text) {
  auto st = co_await s->write(text);
  co_return st ? "ok" : "error: " + st.error().message();
}

platform::Task<bool> writeInPieces(platform::StreamPtr s, std::string data, std::size_t piece) {
  // 25,000 bytes in pieces of 10,000 go out as 10,000, 10,000 and 5,000. The piece size must be
  // above zero, or the loop would not advance.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    auto w = co_await s->write(std::string_view(data).substr(at, piece));
    if (!w) co_return false;
  }
  co_return true;
}

}  // namespace qrytide::testing
