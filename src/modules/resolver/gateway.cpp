/*
 * Accepts local HTTP and TLS connections, finds the host each one asks for and sends it on.
 * serveHTTP and serveTLS read just enough to learn the host, put those bytes back in front of the
 * connection and call route. A flow found in the table travels through an in-process pair of pools
 * and comes out in Resolve; another goes through SOCKS over the session's pool. Init must succeed
 * before connections are served and needs a gateway owned by a shared_ptr; Release closes the
 * listeners and then the two pools.
 */
#include "modules/resolver/gateway.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstring>

#include <string_view>
#include <vector>

#include "modules/resolver/clienthello.h"
#include "modules/resolver/http.h"
#include "modules/trace/trace.h"
#include "platform/http/wire.h"
#include "platform/prefixed.h"
#include "platform/tcp.h"
#include "platform/unicode.h"
#include "tunnel/conn.h"
#include "tunnel/memory_channel.h"
#include "tunnel/relay_io.h"

namespace qrytide::resolver {

using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

namespace {

// The resolving pool's resolver: passes streams to the gateway while it
// exists, without the pool keeping the gateway alive (the gateway owns the pool).
class Forwarder final : public tunnel::Resolver {
 public:
  explicit Forwarder(std::weak_ptr<GatewayResolver> gateway) : gateway_(std::move(gateway)) {}
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    // The locked pointer lives across the co_await, so the gateway cannot be destroyed while it
    // resolves this stream.
    if (auto g = gateway_.lock()) co_return co_await g->Resolve(flowID, std::move(stream));
    co_await stream->Close();
    co_return platform::fail("gateway is released");
  }

 private:
  std::weak_ptr<GatewayResolver> gateway_;
};

// The request header as the visitor sent it, blank line included, and the
// bytes read past it (the start of the body or of a next request).
struct RequestHead {
  std::string head;
  std::string rest;
};

Task<Result<RequestHead>> readHead(platform::Stream& conn) {
  std::string got;
  std::vector<std::byte> buf(platform::http::kWireReadBuffer);
  std::size_t searched = 0;
  for (;;) {
    QRY_CO_TRY(auto n, co_await conn.read(buf));
    got.append(reinterpret_cast<const char*>(buf.data()), n);
    auto end = got.find("\r\n\r\n", searched);
    if (end != std::string::npos) co_return RequestHead{got.substr(0, end + 4), got.substr(end + 4)};
    // The blank line may be split between reads, with up to three of its four bytes already here.
    // After 10 bytes the next search therefore starts at 7, which also avoids scanning the whole
    // header again.
    searched = got.size() < 3 ? 0 : got.size() - 3;
    // Tested after the search, so a header whose end has arrived is taken even if the last read
    // went past the limit. The test stops a visitor who never sends the blank line from growing
    // the buffer without end.
    if (got.size() > platform::http::kWireHeaderLimit) co_return platform::fail("http: message header too large");
  }
}

// A parser source that gives the header once, then the end of input.
platform::http::WireSource headSource(std::string head) {
  // Shared, so that copies of the returned function continue from the same position.
  auto data = std::make_shared<std::string>(std::move(head));
  return [data](std::span<std::byte> out) -> Task<Result<std::size_t>> {
    if (data->empty()) co_return platform::fail(platform::EofError());
    std::size_t n = std::min(out.size(), data->size());
    std::memcpy(out.data(), data->data(), n);
    data->erase(0, n);
    co_return n;
  };
}

bool isHostField(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  // Case and blanks before the colon do not matter: "HOST :" counts, "Hostname:" does not.
  return name.size() == 4 && platform::unicode::toLower(name) == "host";
}

// The header replayed to whoever serves the request: the request line in
// origin form with the visitor's own protocol version (an HTTP/1.0 client
// cannot read the chunked keep-alive answers a 1.1 request gets), Host with
// its port removed, then the visitor's other fields as they came, so the body
// that follows keeps its framing.
std::string replayHead(const std::string& head, const platform::http::Request& r, const std::string& host) {
  std::string_view rest(head);
  auto lineEnd = rest.find("\r\n");
  std::string_view target = r.requestUri;
  // Declared outside the branch because target may view into it until the request line is
  // formatted.
  std::string origin;
  if (target.find("://") != std::string_view::npos) {
    origin = r.url.requestUri();
    target = origin;
  }
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, target, r.protoMajor, r.protoMinor);
  // lineEnd is a real position here: readHead returns only text that ends in a blank line.
  rest.remove_prefix(lineEnd + 2);
  std::string fields;
  // True when the parser found a host, or later when a Host line turns up, even an empty one. An
  // HTTP/1.0 request with neither is replayed without a Host line.
  bool hadHost = !r.host.empty();
  bool skipping = false;
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    if (lineEnd == std::string_view::npos) break;
    std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    if (line.empty()) break;
    // A folded line belongs to the field above it and so shares its fate. Kept after a dropped
    // Host line, it would attach itself to the field before that.
    const bool continued = line.front() == ' ' || line.front() == '\t';
    if (!continued) skipping = isHostField(line);
    if (skipping) {
      hadHost = true;
      continue;
    }
    fields.append(line).append("\r\n");
  }
  if (hadHost) out += fmt::format("Host: {}\r\n", host);
  return out + fields + "\r\n";
}

// The connection as its server reads it: the bytes already taken from the
// visitor first (the replayed request header, or the ClientHello record),
// then the visitor's live connection. Writes and the rest go to the visitor.
StreamPtr newRequestConn(std::string request, StreamPtr conn) { return platform::withPrefix(std::move(conn), std::move(request)); }

}  // namespace

GatewayResolver::GatewayResolver(GatewayOptions options) : options_(std::move(options)) {
  if (!options_.table) options_.table = FlowTable::process();
}

// The accept loops hold the listeners too and end when accept fails, so the listeners are closed
// here rather than just dropped.
GatewayResolver::~GatewayResolver() {
  if (httpListener_) (void)httpListener_->close();
  if (tlsListener_) (void)tlsListener_->close();
}

Task<Status> GatewayResolver::Init(int httpPort, int tlsPort, tunnel::ConnPoolPtr pool) {
  if (httpPort == 0 && tlsPort == 0) co_return platform::fail("no ports (HTTP, TLS) to serve on");
  if (!pool) co_return platform::fail("invalid (nil) connection pool");
  auto ex = co_await boost::asio::this_coro::executor;
  ex_ = ex;
  // Used for the SOCKS route when the options give no sessionPool function.
  tunConnPool_ = std::move(pool);
  const tunnel::PoolOptions channels{.clock = options_.clock, .streamStallLimit = options_.readLimit};
  listening_ = tunnel::NewConnPool(std::make_shared<tunnel::NullResolver>(), channels);
  // weak_from_this works only once a shared_ptr owns the gateway, which is why this cannot move
  // into the constructor: the Forwarder would hold an empty pointer and refuse each stream.
  resolving_ = tunnel::NewConnPool(std::make_shared<Forwarder>(weak_from_this()), channels);
  for (int i = 0; i < kGatewayChannels; ++i) {
    // One end of each pipe joins each pool, so a stream opened on listening_ arrives at resolving_
    // and from there at the Forwarder.
    auto [out, in] = tunnel::bufferedPipe(ex);
    co_await tunnel::admitBoth(listening_, out, false, resolving_, in);
  }
  if (httpPort > 0) {
    QRY_CO_CHECK(listen(httpPort, httpListener_));
    platform::spawn(ex, serve(weak_from_this(), httpListener_, Port::http), "gateway http accept");
  }
  if (tlsPort > 0) {
    // If this fails, the HTTP accept loop may already be running; Release or the destructor closes
    // its listener.
    QRY_CO_CHECK(listen(tlsPort, tlsListener_));
    platform::spawn(ex, serve(weak_from_this(), tlsListener_, Port::tls), "gateway tls accept");
  }
  co_return platform::ok();
}

Status GatewayResolver::listen(int port, platform::ListenerPtr& out) {
  QRY_TRY(auto l, platform::listenTcp(ex_, fmt::format("{}:{}", options_.bindHost, port)));
  // Assigned only on success, so a failed listen leaves out as it was.
  out = std::move(l);
  return platform::ok();
}

// Both addresses are empty for a port that is not served, and again after Release.
std::string GatewayResolver::httpAddress() const { return httpListener_ ? httpListener_->address() : std::string(); }
std::string GatewayResolver::tlsAddress() const { return tlsListener_ ? tlsListener_->address() : std::string(); }

// Takes a weak pointer so that waiting in accept does not keep the gateway alive. It is locked
// anew for each connection, and the lock is dropped before the next wait.
Task<void> GatewayResolver::serve(std::weak_ptr<GatewayResolver> gateway, platform::ListenerPtr listener, Port port) {
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    auto self = gateway.lock();
    if (!self) {
      (void)(*conn)->close();
      co_return;
    }
    // Captures nothing on purpose: captures live in the lambda object, which is gone when the
    // coroutine resumes, while parameters are moved into its frame. The shared pointer g keeps the
    // gateway alive until the connection has been handled.
    auto handle = [](std::shared_ptr<GatewayResolver> g, StreamPtr c, Port p) -> Task<void> {
      if (p == Port::http) {
        co_await g->serveHTTP(std::move(c));
      } else {
        co_await g->serveTLS(std::move(c));
      }
    };
    platform::spawn(self->ex_, handle(self, std::move(*conn), port), "gateway connection");
  }
}

Task<void> GatewayResolver::serveHTTP(StreamPtr conn) {
  // One deadline for the whole header, not for each read, so a visitor sending a byte at a time
  // does not extend it.
  conn->setReadDeadline(platform::steadyClock().after(options_.readLimit));
  auto head = co_await readHead(*conn);
  if (!head) {
    (void)conn->close();
    co_return;
  }
  // The parser sees the header alone; body bytes already read stay in head->rest.
  auto request = co_await platform::http::readRequest(headSource(head->head));
  if (!request) {
    (void)conn->close();
    co_return;
  }
  // Lifted once the header is in, because the body and the answer may take longer than readLimit.
  conn->setReadDeadline(platform::kNoDeadline);
  const platform::http::Request& r = **request;
  // The host keeps its letter case; a Host that does not split is taken whole.
  std::string host = r.host;
  // "Shop.Example:8080" gives "Shop.Example".
  if (auto split = platform::splitHostPort(r.host)) host = split->first;
  trace::Debugf("protocol: http, host: {}", host);
  // Appending rest returns the bytes read past the header, without which the body would lack its
  // start.
  std::string replay = replayHead(head->head, r, host) + head->rest;
  co_await route(newRequestConn(std::move(replay), std::move(conn)), std::move(host), kHttpPort);
}

Task<void> GatewayResolver::serveTLS(StreamPtr conn) {
  conn->setReadDeadline(platform::steadyClock().after(options_.readLimit));
  std::vector<std::byte> buffer(kHelloBufferSize);
  auto hello = co_await getHelloMsg(*conn, buffer);
  if (!hello) {
    (void)conn->close();
    co_return;
  }
  conn->setReadDeadline(platform::kNoDeadline);
  // Lowercased, unlike the HTTP host, and empty when the client sent no server name.
  std::string name = platform::unicode::toLower(hello->second.serverName);
  trace::Debugf("protocol: https, host: {}", name);
  // The record is copied byte for byte, header included: the TLS handshake is computed over the
  // ClientHello, so its server must see it unchanged.
  std::string record(reinterpret_cast<const char*>(buffer.data()), hello->first);
  co_await route(newRequestConn(std::move(record), std::move(conn)), std::move(name), kTlsPort);
}

Task<void> GatewayResolver::route(StreamPtr conn, std::string host, int port) {
  // The port is kHttpPort or kTlsPort as passed by the caller, whatever port the gateway listens
  // on or the Host field named.
  const tunnel::Flow flow = ruleFlow(host, port);
  trace::Debug(flow.TupleString());
  const std::uint64_t id = flow.ID();
  // A failed lookup is no error here; it selects the SOCKS route below.
  auto found = options_.table->resolverForFlow(id);
  if (!found) trace::Debug(found.error());
  if (found) {
    trace::Debug("resolving internally");
    // Release takes the pool away, so a connection still being read at that moment finds it null.
    if (!listening_) {
      (void)conn->close();
      co_return;
    }
    auto stream = listening_->Relay(id, conn);  // closes conn when it fails
    if (!stream) co_return;
    // Spawned rather than awaited, so route returns while the bytes are still being relayed.
    platform::spawn(ex_, tunnel::RelayConnEx(*stream, conn, true), "gateway relay");
    co_return;
  }
  // Passes a copy of the pointer, which leaves conn here to be closed on failure.
  if (auto st = co_await serveToGateway(conn, std::move(host), port); !st) {
    trace::Error(st.error());
    (void)conn->close();
  }
}

Task<Status> GatewayResolver::serveToGateway(StreamPtr conn, std::string host, int port) {
  // Asked for each connection, so a pool that changes with the session is picked up; the pool from
  // Init serves only when no function is set.
  auto pool = options_.sessionPool ? options_.sessionPool() : tunConnPool_;
  const SocksFallbackLines lines{.dialed = "dialed connection request to socks proxy on Wirlet",
                                 .dialFailed = "failed dialing connection"};
  co_return co_await serveThroughSocks(std::move(pool), std::move(conn), std::move(host),
                                       static_cast<std::uint16_t>(port), lines);
}

// The far end of route's Relay call. The flow is looked up again by its id, and its entry may have
// gone since route found it; the stream is then closed and the lookup error returned.
Task<Status> GatewayResolver::Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) {
  auto found = options_.table->resolverForFlow(flowID);
  if (!found) {
    trace::Debug(found.error());
    co_await stream->Close();
    co_return platform::fail(found.error());
  }
  auto [resolver, tuple] = std::move(*found);
  auto [address, has] = stream->GetIPAddress();
  // A stream without an address is logged as 0.0.0.0.
  trace::Access(has ? address : std::string("0.0.0.0"), tuple.f.TupleString());
  co_return co_await resolver->Resolve(flowID, std::move(stream));
}

Task<Status> GatewayResolver::Release() {
  // Listeners go first, so that no new connections arrive while the pools shut down.
  if (httpListener_) (void)httpListener_->close();
  if (tlsListener_) (void)tlsListener_->close();
  httpListener_.reset();
  tlsListener_.reset();
  // Moved into locals before the first co_await: coroutines that run during the waits find the
  // members null, and a second Release finds nothing left to do.
  auto listening = std::move(listening_);
  auto resolving = std::move(resolving_);
  // Only the reference is dropped, since this pool was handed to Init and may be in use elsewhere.
  tunConnPool_.reset();
  if (listening) co_await listening->Release();
  if (resolving) co_await resolving->Release();
  co_return platform::ok();
}

}  // namespace qrytide::resolver
