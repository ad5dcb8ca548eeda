// The replies of the service's SOCKS5 server as the gateway and the port
// mappings take them: the handshake run over an in-memory pipe for a target
// host of the kind the mode selects (IPv4, IPv6, name, empty), and the input
// sent back as the greeting and CONNECT replies in pieces of the chosen
// size, then the target's own bytes. After a handshake that succeeds, what
// the connection still carries must be exactly the input behind the replies.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "harness.h"
#include "platform/pipe.h"
#include "socks/client.h"

namespace qrytide::fuzz {
namespace {

using platform::StreamPtr;
using platform::Task;

// The greeting reply and the shortest CONNECT reply by its length: a bound
// domain name of no bytes (header, length byte, port).
constexpr std::size_t kShortestReplies = 2 + 4 + 1 + 2;

Task<void> serve(StreamPtr server, std::string replies, std::size_t piece) {
  // Awaited into a local: g++ 12 miscompiles a co_await inside the condition.
  const bool sent = co_await sendInPieces(server, std::move(replies), piece);
  if (sent) (void)server->close();
}


Task<void> dial(StreamPtr conn, std::string host, std::string replies) {
  auto st = co_await socks::Dial(*conn, std::move(host), 443, socks::kDialLimit);
  if (st) {
    const std::string left = co_await readRest(*conn);
    check(left.size() + kShortestReplies <= replies.size() && replies.ends_with(left),
          "the handshake took bytes past the replies");
  }
  (void)conn->close();
}

}  // namespace

void socksReplies(Input in) {
  static constexpr std::array<const char*, 4> kHosts = {"10.1.2.3", "2001:db8::1", "service.test", ""};
  const std::uint8_t mode = takeByte(in);
  const std::size_t piece = std::max<std::size_t>(1, takeByte(in));
  boost::asio::io_context ctx;
  auto [conn, server] = platform::makePipe(ctx.get_executor());
  const std::string replies(text(in));
  start(ctx, drain(server));
  start(ctx, serve(server, replies, piece));
  start(ctx, dial(conn, kHosts[mode % kHosts.size()], replies));
  settle(ctx);
  (void)server->close();
  (void)conn->close();
  settle(ctx);
}

}  // namespace qrytide::fuzz
