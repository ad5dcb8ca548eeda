// The single-host reverse proxy: an http::Handler that sends each request to
// one target over HTTP/1.1 and streams the reply back, with a transport of
// pooled upstream connections on the loop. Beside it, the client side of one
// upstream connection for callers that take over a visitor's connection
// (raw relays): write a request, read the reply head, pass the reply on.
//
//   auto proxy = http::newSingleHostReverseProxy(parseUrl("http://127.0.0.1:8080/app").value(), {});
//   co_await proxy->serveHttp(w, r);   // /x reaches the upstream as /app/x
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/http/request.h"

namespace qrytide::platform::http {

struct TransportSettings {
  // Dialled connections send TCP keep-alive probes (dialTcp's period).
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(30);
  // Idle connections kept for reuse, and how long each may stay idle.
  std::size_t maxIdleConns = 100;
  std::chrono::milliseconds idleConnTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  // How long a request with "Expect: 100-continue" waits for the go-ahead
  // before its body is sent anyway.
  std::chrono::milliseconds expectContinueTimeout = std::chrono::seconds(1);
  // No certificate or name verification of an https target.
  bool insecure = false;
  // PEM file of the trusted roots; empty: the system's.
  std::string caFile;
  // Unset: the environment's proxy for the target (proxyFromEnvironment);
  // empty: none; else the proxy's URL (http or https).
  std::optional<std::string> proxy;
  // Opens the connection to "host:port" in place of dialling TCP, with no
  // proxy and no TLS: an in-memory upstream (the fuzzing of upstream
  // replies). Unset: TCP.
  std::function<Task<Result<StreamPtr>>(std::string address)> connect;
};

// A request as it is written to an upstream.
struct UpstreamRequest {
  std::string method = "GET";
  std::string target = "/";  // the request line's target
  std::string proto = "HTTP/1.1";
  std::string host;          // the Host line
  Header header;             // Host, Content-Length and Transfer-Encoding here are ignored
  BodyPtr body;              // null: none
  std::int64_t contentLength = 0;  // -1: unknown, sent chunked
};

// The head of an upstream's reply.
struct ResponseHead {
  int status = 0;
  std::string reason;
  int protoMinor = 1;
  Header header;
  // The body's length when the reply declares one; -1 when it is chunked or
  // ends with the connection.
  std::int64_t contentLength = -1;
};

// One connection to an upstream, speaking the client side of HTTP/1.1.
class UpstreamConn {
 public:
  virtual ~UpstreamConn() = default;

  // Dials "host:port" (an IPv6 literal bracketed) under the settings' limits,
  // through the settings' proxy when one applies, with TLS when `tls`.
  static Task<Result<std::unique_ptr<UpstreamConn>>> dial(std::string address, bool tls,
                                                          const TransportSettings& settings);

  // Writes the request line, Host, Content-Length or Transfer-Encoding, the
  // other headers sorted by key, then (writeBody) the body with that framing.
  virtual Task<Status> writeHead(const UpstreamRequest& r) = 0;
  virtual Task<Status> writeBody(const UpstreamRequest& r) = 0;
  // Whether writeBody has taken any byte from the request's body (such a
  // request can no longer be sent again).
  virtual bool bodyTaken() const = 0;

  // Reads the next reply head; `headRequest`: the reply has no body. A
  // connection that ends before the first byte of it fails with EofError().
  // rawHead() is the head as received.
  virtual Task<Result<ResponseHead>> readHead(bool headRequest) = 0;
  virtual const std::string& rawHead() const = 0;
  // Reads the body of the reply whose head was read (unchunked): at least
  // one byte, or EofError() at its end.
  virtual Task<Result<std::size_t>> readBody(std::span<std::byte> buf) = 0;
  // Whether the rest of that body (of a declared length) has arrived
  // already, so that reading it cannot wait.
  virtual bool bodyBuffered() const { return false; }
  // When bodyBuffered: the rest of that body, taken at once (empty when
  // there is none), its bytes valid until the connection is read again.
  // Else nullopt, and readBody reads it.
  virtual std::optional<std::span<const std::byte>> takeBufferedBody() { return std::nullopt; }
  // Copies the rest of the reply, as framed on the wire, to `to`.
  virtual Task<Status> copyBodyRaw(Stream& to) = 0;
  // Whether the whole reply was read and the connection may carry another request.
  virtual bool reusable() const = 0;
  // Whether any byte of a reply has arrived since the last writeHead.
  virtual bool receivedAny() const = 0;
  // Bytes read from the connection beyond the current reply's head or body.
  virtual std::string takeBuffered() = 0;
  // Whether requests go to an HTTP proxy and so name the absolute URL.
  virtual bool viaHttpProxy() const = 0;

  virtual StreamPtr stream() const = 0;
};

// A request's body going out (UpstreamConn::writeBody, after writeHead) on a
// task of its own, so that the reply can be read meanwhile: an upstream may
// answer (413, 401) before it has read the body, and then stop reading it.
// The connection and the request must stay until stop() has completed.
class BodySender {
 public:
  BodySender() = default;
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;

  // Starts writing r's body on c; nothing is started when r has none.
  void start(const Executor& ex, UpstreamConn& c, const UpstreamRequest& r);
  // Whether the body is still going out.
  bool running() const;
  // Whether a body was started since the last stop (stop has work to do).
  bool started() const { return state_ != nullptr; }
  // Cancels the writer's pending wait (for more of the request's body, or
  // for room on the connection) unless it has ended, and waits for its end:
  // ok when the whole body went out (or nothing was started since the last
  // stop), CanceledError() when it was stopped, else its failure.
  Task<Status> stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Forwards every request to `target`: its scheme and host, its path joined in
// front of the request's path with one slash, its query in front of the
// request's query (joined by "&"). The request keeps its Host, the visitor's
// IP is appended to X-Forwarded-For, hop-by-hop headers are dropped both ways,
// a reply of unknown length is flushed after each read, and a failed exchange
// is answered with 502 and an empty body.
class ReverseProxy : public Handler {
 public:
  // Idle upstream connections pooled now.
  virtual std::size_t idleConnections() const = 0;
  // Closes every idle connection.
  virtual void closeIdleConnections() = 0;
};

std::shared_ptr<ReverseProxy> newSingleHostReverseProxy(Url target, TransportSettings settings = {});

// Removes the hop-by-hop fields: Connection and the names it lists,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE,
// Trailer, Transfer-Encoding and Upgrade.
void removeHopByHopHeaders(Header& h);

}  // namespace qrytide::platform::http
