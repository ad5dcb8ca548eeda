// An upstream's replies as the reverse proxy reads them. A visitor sends a
// few pipelined requests (GET or HEAD as the mode bits say, a POST with a
// body, a last one that closes) to a server whose handler is the reverse
// proxy; the proxy's upstream connections are pipes, and what the upstream
// sends back on them is the input: heads, interim answers, bodies by length,
// chunked or to the end of the connection, several replies on a kept-alive
// connection. A connection the proxy gives up on ends, and the next one it
// opens carries on with the rest of the input.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "harness.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/pipe.h"

namespace qrytide::fuzz {
namespace {

namespace http = platform::http;
using platform::Result;
using platform::StreamPtr;
using platform::Task;

// What the upstream has still to send, shared by its connections.
struct Upstream {
  std::string replies;
  std::size_t at = 0;
  std::size_t piece = 16;
};

Task<void> readRequests(StreamPtr upstream) {
  std::byte buf[4096];
  while (co_await upstream->read(buf)) {
  }
}

Task<void> sendReplies(StreamPtr upstream, std::shared_ptr<Upstream> u) {
  while (u->at < u->replies.size()) {
    auto piece = std::string_view(u->replies).substr(u->at, u->piece);
    if (!co_await upstream->write(piece)) co_return;
    u->at += piece.size();
  }
  (void)upstream->close();
}

std::string visitorRequests(std::uint8_t mode) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out += ((mode >> i) & 1) ? "HEAD" : "GET";
    out += " /r" + std::to_string(i) + "?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: visitor.test\r\n\r\n";
  }
  out += "POST /post HTTP/1.1\r\nHost: visitor.test\r\nContent-Length: 5\r\n";
  if (mode & 0x08) out += "Expect: 100-continue\r\n";
  out += "\r\nhello";
  out += "GET /last HTTP/1.1\r\nHost: visitor.test\r\nConnection: close\r\n\r\n";
  return out;
}

Task<void> visit(StreamPtr client, std::string requests) {
  if (!co_await client->write(requests)) co_return;
  std::byte buf[4096];
  while (co_await client->read(buf)) {
  }
}

}  // namespace

void httpReply(Input in) {
  const std::uint8_t mode = takeByte(in);
  auto upstream = std::make_shared<Upstream>();
  upstream->piece = std::max<std::size_t>(1, takeByte(in)) * 16;
  upstream->replies = std::string(text(in));

  boost::asio::io_context ctx;
  auto ex = ctx.get_executor();
  std::vector<StreamPtr> upstreamEnds;
  http::TransportSettings settings;
  settings.proxy = "";
  settings.connect = [&ctx, ex, upstream, &upstreamEnds](std::string) -> Task<Result<StreamPtr>> {
    auto [proxySide, upstreamSide] = platform::makePipe(ex);
    upstreamEnds.push_back(upstreamSide);
    start(ctx, readRequests(upstreamSide));
    start(ctx, sendReplies(upstreamSide, upstream));
    co_return proxySide;
  };
  auto proxy = http::newSingleHostReverseProxy(http::parseUrl("http://upstream.test:8080/base").value(), settings);
  auto server = http::Server::make(ex, proxy);
  auto [client, serverEnd] = platform::makePipe(ex);
  start(ctx, server->serveConn(serverEnd));
  start(ctx, visit(client, visitorRequests(mode)));
  settle(ctx);
  (void)client->close();
  for (auto& s : upstreamEnds) (void)s->close();
  settle(ctx);
  server->close();
  proxy->closeIdleConnections();
  settle(ctx);
}

}  // namespace qrytide::fuzz
