// The HTTP/1.x server engine over any Stream: keep-alive and pipelined
// requests, 100-continue, HEAD, unread bodies drained, header limit (431),
// malformed requests (400), unsupported transfer codings (501), the writer
// rules of the peers' HTTP stack and hijacking. Each connection runs as its
// own task on the server's executor.
//
//   auto server = http::Server::make(ex, mux);
//   spawn(ex, server->serve(listener), "api server");   // accepts until closed
//   spawn(ex, server->serveConn(pipeEnd), "replay");     // or one stream
//   spawn(ex, server->serveTls(listener, tlsConfig), "dashboard");  // TLS
//   server->close();                                     // ends all of them
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/http/request.h"
#include "platform/listener.h"
#include "platform/tls.h"

namespace qrytide::platform::http {

struct ServerSettings {
  // Request line and headers together; beyond: 431 and the connection closed.
  std::size_t maxHeaderBytes = 1 << 20;
  // From a request's first byte to the end of its header. Zero: none.
  Clock::duration readHeaderTimeout = std::chrono::minutes(10);
  // Waiting for the next request on a kept-alive connection. Zero: none.
  Clock::duration idleTimeout = std::chrono::minutes(10);
  // Connections the accept loops keep open at once (TLS handshakes
  // included); one accepted beyond them is closed at once. Zero: none.
  std::size_t maxConnections = 0;
};

class ServerConn;

// The error serve() ends with once the server is closed.
const Error& ServerClosedError();  // "http: Server closed"

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> make(Executor ex, HandlerPtr handler, ServerSettings settings = {});
  ~Server();

  // Accepts and serves connections until the listener fails or the server is
  // closed (ServerClosedError()). `tls`: the listener's streams are TLS
  // already (their requests say so).
  Task<Status> serve(ListenerPtr listener, bool tls = false);
  // The same, running the TLS handshake on each accepted connection first,
  // in that connection's task and under the header-read time limit. A failed
  // handshake is logged and ends that connection only.
  Task<Status> serveTls(ListenerPtr listener, TlsServerConfig config);
  // Serves one connection until it ends, is hijacked or the server closes.
  Task<void> serveConn(StreamPtr stream, bool tls = false);

  // Closes the listeners and every connection that is not hijacked.
  void close();
  bool closed() const { return closed_; }
  std::size_t connections() const { return conns_.size(); }
  // Bytes the served connections hold reserved for reading requests; an
  // idle connection keeps a small buffer whatever its last request was.
  std::size_t readBufferBytes() const;

  Executor executor() const { return ex_; }
  const ServerSettings& settings() const { return settings_; }
  HandlerPtr handler() const { return handler_; }

 private:
  Server(Executor ex, HandlerPtr handler, ServerSettings settings);
  friend class ServerConn;
  friend class ConnWriter;
  Task<Status> acceptLoop(ListenerPtr listener, bool tls, std::shared_ptr<const TlsServerConfig> handshake);
  Task<void> serveTlsConn(StreamPtr raw, std::shared_ptr<const TlsServerConfig> config);
  std::uint64_t track(StreamPtr s);
  void untrack(std::uint64_t id);

  Executor ex_;
  HandlerPtr handler_;
  ServerSettings settings_;
  bool closed_ = false;
  std::vector<ListenerPtr> listeners_;
  std::map<std::uint64_t, StreamPtr> conns_;
  std::map<std::uint64_t, const ServerConn*> readers_;
  std::uint64_t nextId_ = 1;
  std::size_t accepted_ = 0;  // accept loops' connections not yet ended
};

}  // namespace qrytide::platform::http
