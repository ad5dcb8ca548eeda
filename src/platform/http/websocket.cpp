/*
 * Serves WebSockets on connections hijacked from the HTTP server, with Beast doing the protocol
 * work. acceptWebSocket takes the connection, puts the bytes already read back in front of it and
 * rebuilds the parsed request for Beast's handshake. The resulting object then sends and drains
 * messages through one stream. Beast ends the connection through the free functions below, which
 * it finds by argument-dependent lookup.
 */
#include "platform/http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/prefixed.h"

namespace qrytide::platform {

// What the WebSocket stream needs of its connection beyond reads and writes:
// how to end it. The peer's close has been answered by then, so closing the
// connection is the whole teardown.
void teardown(boost::beast::role_type, Stream& s, boost::system::error_code& ec) {
  (void)s.close();
  // Beast reports error::closed to the reader only after a teardown without error, so a failing
  // close() must not show here.
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& s, Handler&& handler) {
  (void)s.close();
  // Posted, since calling the handler directly would run it inside the function that starts the
  // operation.
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

void beast_close_socket(Stream& s) { (void)s.close(); }

namespace http {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// permessage-deflate is left out of the build: no compression code in the binary.
using WsStream = websocket::stream<Stream&, false>;

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(StreamPtr conn) : conn_(std::move(conn)), ws_(*conn_) {}

  // The server has already read the request head, so it is copied into a Beast request instead of
  // being read from the connection.
  Task<Status> accept(const Request& r, std::size_t readLimit) {
    beast::http::request<beast::http::empty_body> req;
    req.method_string(r.method);
    req.target(r.requestUri);
    // Beast writes HTTP/1.1 as 11: 1 * 10 + 1.
    req.version(r.protoMajor * 10 + r.protoMinor);
    if (!r.host.empty()) req.set(beast::http::field::host, r.host);
    for (const auto& [key, values] : r.header.entries()) {
      for (const auto& v : values) req.insert(key, v);
    }
    ws_.read_message_max(readLimit);
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::wrap("websocket: handshake", toError(ec)));
    co_return ok();
  }

  Task<Status> sendText(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(toError(ec));
    co_return ok();
  }

  // Pings and the peer's close are handled inside async_read, so they go unanswered while this
  // loop is not running. Clearing buf after each message keeps it from growing.
  Task<Status> discardUntilClosed() override {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) co_return ok();
      if (ec) co_return fail(toError(ec));
      buf.clear();
    }
  }

  void setWriteDeadline(Deadline t) override { conn_->setWriteDeadline(t); }
  void close() override { (void)conn_->close(); }

 private:
  StreamPtr conn_;  // outlives ws_, which refers to it
  WsStream ws_;
};

}  // namespace

bool isWebSocketUpgrade(const Request& r) {
  return headerHasToken(r.header.get("Connection"), "upgrade") && equalFold(r.header.get("Upgrade"), "websocket");
}

Task<Result<WebSocketPtr>> acceptWebSocket(ResponseWriter& w, Request& r, std::size_t readLimit) {
  QRY_CO_TRY(Hijacked taken, co_await w.hijack());
  // Frames the client sent right behind its request may sit in the server's buffer; without the
  // prefix they would be lost.
  auto ws = std::make_shared<BeastWebSocket>(withPrefix(std::move(taken.stream), std::move(taken.buffered)));
  if (auto st = co_await ws->accept(r, readLimit); !st) {
    ws->close();
    co_return fail(st.error());
  }
  co_return WebSocketPtr(std::move(ws));
}

}  // namespace http
}  // namespace qrytide::platform
