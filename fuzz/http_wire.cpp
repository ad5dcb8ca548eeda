// HTTP messages read from stored bytes, as the traffic inspector reads them:
// a recorded request read back from its file (body included), and a replayed
// request's answer read with its raw bytes kept. Mode bit 0 picks the reader,
// bit 1 makes the answer one to a HEAD request.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "harness.h"
#include "platform/http/wire.h"

namespace qrytide::fuzz {
namespace {

namespace http = platform::http;
using platform::Result;
using platform::Task;

// The input as a file source: reads of at most `piece` bytes, then EOF.
http::WireSource source(std::string data, std::size_t piece) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, piece](std::span<std::byte> out) -> Task<Result<std::size_t>> {
    auto& [bytes, at] = *state;
    if (at == bytes.size()) co_return platform::fail(platform::EofError());
    std::size_t n = std::min({out.size(), piece, bytes.size() - at});
    std::memcpy(out.data(), bytes.data() + at, n);
    at += n;
    co_return n;
  };
}

Task<void> readStoredRequest(http::WireSource src) {
  auto r = co_await http::readRequest(std::move(src));
  if (!r) co_return;
  (void)co_await http::readAll(*(*r)->body, 1 << 20);
}

Task<void> readAnswer(http::WireSource src, bool head) {
  auto reply = co_await http::ResponseReader::read(std::move(src), head);
  if (!reply) co_return;
  check(!(*reply)->rawHead().empty(), "an answer was read from no bytes");
  for (;;) {
    auto raw = co_await (*reply)->readRaw();
    if (!raw) break;
  }
}

}  // namespace

void httpWire(Input in) {
  const std::uint8_t mode = takeByte(in);
  const std::size_t piece = std::max<std::size_t>(1, takeByte(in)) * 16;
  boost::asio::io_context ctx;
  auto src = source(std::string(text(in)), piece);
  if (mode & 1) {
    start(ctx, readAnswer(std::move(src), mode & 2));
  } else {
    start(ctx, readStoredRequest(std::move(src)));
  }
  settle(ctx);
}

}  // namespace qrytide::fuzz
