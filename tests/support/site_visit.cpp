/*
 * Plays a visitor's HTTP client over tunnel streams and runs a small site to visit. A request goes
 * from fetch through visit, which opens an edge stream and may wrap it in TLS, and the bytes that
 * come back go through readToEnd into parseReply. Setup failures are turned into reply text, so a
 * test's comparison shows the reason.
 */
#include "support/site_visit.h"

#include <boost/asio/this_coro.hpp>

#include "platform/tcp.h"

namespace qrytide::testing {

using platform::Task;

Task<std::string> readToEnd(platform::StreamPtr s, std::chrono::milliseconds quiet) {
  std::string out;
  std::string buf(16 * 1024, '\0');
  for (;;) {
    // Renewed before each read, so `quiet` bounds the silence between chunks and not the whole
    // transfer.
    s->setReadDeadline(std::chrono::steady_clock::now() + quiet);
    auto n = co_await s->read(std::as_writable_bytes(std::span(buf)));
    if (!n) {
      // Only a timeout leaves a mark: "abc" followed by silence gives "abc[open]", while "abc"
      // followed by the end of the stream or another error gives "abc".
      if (n.error().timeout()) out += "[open]";
      break;
    }
    out.append(buf.data(), *n);
  }
  co_return out;
}

Task<RawReply> readOneReply(platform::StreamPtr s) {
  std::string raw;
  std::string buf(16 * 1024, '\0');
  for (;;) {
    auto reply = parseReply(raw);
    if (reply.status != 0) {
      auto length = reply.get("Content-Length");
      // With Content-Length 5 and 3 body bytes so far it reads on; with 0 it returns at once.
      // Without the header it reads until the stream ends or 10 seconds pass in silence.
      if (!length.empty() && reply.body.size() >= std::stoul(length)) co_return reply;
    }
    s->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto n = co_await s->read(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return parseReply(raw);
    raw.append(buf.data(), *n);
  }
}

Task<platform::Result<platform::StreamPtr>> visit(PoolPair& pair, const tunnel::Flow& flow, std::string address,
                                                  std::optional<platform::TlsClientConfig> tls) {
  auto ex = co_await boost::asio::this_coro::executor;
  QRY_CO_TRY(platform::StreamPtr s, openStream(ex, pair.edge, flow.ID(), address));
  if (!tls) co_return s;
  QRY_CO_TRY(auto t, co_await platform::tlsClient(s, std::move(*tls)));
  co_return platform::StreamPtr(t);
}

Task<RawReply> fetch(PoolPair& pair, const tunnel::Flow& flow, std::string path, std::string address,
                     std::optional<platform::TlsClientConfig> tls) {
  auto s = co_await visit(pair, flow, std::move(address), std::move(tls));
  // The error goes into the body here, whereas fetchThrough puts a failed pool pair into raw.
  if (!s) co_return RawReply{.body = "visit: " + s.error().message()};
  auto host = flow.DestHost;
  (void)co_await (*s)->write("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  co_return parseReply(co_await readToEnd(*s));
}

Task<RawReply> fetchThrough(std::shared_ptr<tunnel::Resolver> routes, tunnel::Flow flow,
                            std::optional<platform::TlsClientConfig> tls) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The routes go to the client pool because the stream is opened on the edge, and the opposite
  // side resolves its flow.
  const PoolPairOptions options{.clientResolver = std::move(routes)};
  auto pair = co_await PoolPair::overPipes(ex, options);
  if (!pair) co_return RawReply{.raw = pair.error().message()};
  auto reply = co_await fetch(**pair, flow, "/", "", std::move(tls));
  co_await (*pair)->release();
  co_return reply;
}

NamedSite startNamedSite(platform::Executor ex, std::string name) {
  namespace http = platform::http;
  auto listener = platform::listenTcp(ex, "127.0.0.1:0");
  if (!listener) return {};
  // Shared, because the serving task needs the listener while this function still reads its port.
  std::shared_ptr<platform::TcpListener> l(std::move(*listener));
  auto server = http::Server::make(ex, http::handlerFunc([name](http::ResponseWriter& w, http::Request&) -> Task<platform::Status> {
                                     co_return co_await w.write("upstream " + name);
                                   }));
  // The server and listener are passed as arguments, not captured: the coroutine's frame then owns
  // them after the temporary lambda is gone.
  platform::spawn(ex, [](auto s, auto l) -> Task<void> { (void)co_await s->serve(l); }(server, l), "test upstream");
  return {server, static_cast<int>(l->port())};
}

}  // namespace qrytide::testing
