// The server side of a WebSocket on a connection taken over from the HTTP
// server: text messages out; whatever the peer sends is read and dropped,
// its pings answered and its close handshake completed.
//
//   if (!http::isWebSocketUpgrade(r)) ...;
//   QRY_CO_TRY(auto ws, co_await http::acceptWebSocket(w, r));
//   co_await ws->sendText("hello\n");
//   co_await ws->discardUntilClosed();   // until the peer goes
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/http/request.h"

namespace qrytide::platform::http {

// Bound on one message read from the peer (a message above it ends the
// connection): the peers here only answer, so small is enough.
inline constexpr std::size_t kWebSocketReadLimit = 64 << 10;

// Whether the request asks to become a WebSocket ("Upgrade: websocket" and
// "Connection: upgrade").
bool isWebSocketUpgrade(const Request& r);

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One text message. At most one send at a time; a send may run while
  // discardUntilClosed reads.
  virtual Task<Status> sendText(std::string_view text) = 0;
  // Reads and drops messages until the peer closes (no error) or the
  // connection fails (its error).
  virtual Task<Status> discardUntilClosed() = 0;
  // After the deadline a pending or later send fails (kNoDeadline clears it);
  // the WebSocket is then unusable and should be closed.
  virtual void setWriteDeadline(Deadline t) = 0;
  // Closes the connection at once, without a close handshake; pending
  // operations fail.
  virtual void close() = 0;
};
using WebSocketPtr = std::shared_ptr<WebSocket>;

// Takes the connection over and completes the handshake of an upgrade
// request, reading at most readLimit bytes a message afterwards. A request
// the handshake refuses is answered (400) and fails.
Task<Result<WebSocketPtr>> acceptWebSocket(ResponseWriter& w, Request& r,
                                           std::size_t readLimit = kWebSocketReadLimit);

}  // namespace qrytide::platform::http
