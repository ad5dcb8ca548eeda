// The single-host reverse proxy and its pool of idle upstream connections.
#include "platform/http/reverse_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "platform/tcp.h"

namespace qrytide::platform::http {

namespace {

// Reply body bytes read from the upstream per write to the visitor.
constexpr std::size_t kCopyBuffer = 32 << 10;

constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",  // canonicalised as the header map does
    "Trailer", "Transfer-Encoding", "Upgrade",
};

// Requests that may go out again after a failure that left no reply byte.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// a and b joined with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = a.ends_with('/');
  bool bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Idle connections of one target, newest last, each closed once it has been
// idle for the limit (a sweeper task runs while any is idle).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const TransportSettings& s) : max_(s.maxIdleConns), idleFor_(s.idleConnTimeout) {}
  // The sweeper owns its timer (it dies with the loop); the pool only
  // reaches it while it waits.
  ~Pool() {
    if (auto t = timer_.lock()) t->cancel();
    closeAll();
  }

  std::unique_ptr<UpstreamConn> take() {
    auto now = steadyClock().now();
    while (!idle_.empty()) {
      auto e = std::move(idle_.back());
      idle_.pop_back();
      if (now - e.since < idleFor_) return std::move(e.conn);
      (void)e.conn->stream()->close();
    }
    return nullptr;
  }

  void put(std::unique_ptr<UpstreamConn> c, const Executor& ex) {
    if (max_ == 0) {
      (void)c->stream()->close();
      return;
    }
    if (idle_.size() >= max_) {
      (void)idle_.front().conn->stream()->close();
      idle_.pop_front();
    }
    idle_.push_back({std::move(c), steadyClock().now()});
    if (!sweeping_) {
      sweeping_ = true;
      auto timer = std::make_shared<asio::steady_timer>(ex);
      timer_ = timer;
      spawn(ex, sweep(weak_from_this(), std::move(timer)), "idle upstream connections");
    }
  }

  std::size_t size() const { return idle_.size(); }
  void closeAll() {
    for (auto& e : idle_) (void)e.conn->stream()->close();
    idle_.clear();
  }

 private:
  struct Idle {
    std::unique_ptr<UpstreamConn> conn;
    Clock::time_point since;
  };

  static Task<void> sweep(std::weak_ptr<Pool> weak, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      Clock::time_point next;
      {
        auto self = weak.lock();
        if (!self) co_return;
        auto now = steadyClock().now();
        while (!self->idle_.empty() && now - self->idle_.front().since >= self->idleFor_) {
          (void)self->idle_.front().conn->stream()->close();
          self->idle_.pop_front();
        }
        if (self->idle_.empty()) {
          self->sweeping_ = false;
          co_return;
        }
        next = self->idle_.front().since + self->idleFor_;
      }
      timer->expires_at(next);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  std::size_t max_;
  Clock::duration idleFor_;
  std::deque<Idle> idle_;
  std::weak_ptr<asio::steady_timer> timer_;
  bool sweeping_ = false;
};

class SingleHostProxy final : public ReverseProxy {
 public:
  SingleHostProxy(Url target, TransportSettings settings)
      : target_(std::move(target)), settings_(std::move(settings)), pool_(std::make_shared<Pool>(settings_)) {
    tls_ = target_.scheme == "https";
    std::string port = target_.port();
    if (port.empty()) port = tls_ ? "443" : "80";
    address_ = joinHostPort(target_.hostname(), port);
  }

  Task<Status> serveHttp(ResponseWriter& w, Request& r) override;
  std::size_t idleConnections() const override { return pool_->size(); }
  void closeIdleConnections() override { pool_->closeAll(); }

 private:
  // One request on one connection: the reply head, its body still to read
  // (and the request's body perhaps still going out through `body`).
  // Into `reply`: the reply head, or why there is none.
  Task<void> exchange(UpstreamConn& c, const UpstreamRequest& out, bool head, BodySender& body,
                      Result<ResponseHead>& reply);
  // The request as it goes upstream, but for its target, and the target in
  // origin form.
  UpstreamRequest outbound(const Request& r, std::string& originForm) const;
  // The request line's target on that connection.
  std::string targetFor(const UpstreamConn& c, const std::string& originForm) const;
  // A connection from the pool or dialled, and the exchange on it, retried
  // once where that is safe: whether `reply` holds the reply (otherwise the
  // visitor has been answered with 502).
  Task<bool> exchangeAnew(ResponseWriter& w, const Request& r, UpstreamRequest& out, const std::string& originForm,
                          bool head, BodySender& body, std::unique_ptr<UpstreamConn>& conn,
                          Result<ResponseHead>& reply);
  // The reply's head, without its hop-by-hop fields, to the writer.
  static void passHead(ResponseWriter& w, ResponseHead& reply);
  // The reply's body: at once when it is here, else through copyBody.
  Task<Status> sendBody(ResponseWriter& w, UpstreamConn& c, const ResponseHead& reply);
  // The reply's body, passed on as it arrives.
  Task<Status> copyBody(ResponseWriter& w, UpstreamConn& c, const ResponseHead& reply);
  Task<Status> proxyError(ResponseWriter& w, const Error& e) {
    stdLog(fmt::format("http: proxy error: {}", e.message()));
    w.writeHeader(502);
    co_return ok();
  }

  Url target_;
  TransportSettings settings_;
  std::shared_ptr<Pool> pool_;
  bool tls_ = false;
  std::string address_;
};

Task<void> SingleHostProxy::exchange(UpstreamConn& c, const UpstreamRequest& out, bool head, BodySender& body,
                                     Result<ResponseHead>& reply) {
  Status wrote = co_await c.writeHead(out);
  if (!wrote) {
    reply = fail(std::move(wrote).error());
    co_return;
  }
  if (out.body && out.contentLength != 0 && headerHasToken(out.header.get("Expect"), "100-continue")) {
    // Wait a moment for the go-ahead; a final answer instead means the body
    // is not wanted.
    c.stream()->setReadDeadline(steadyClock().now() + settings_.expectContinueTimeout);
    reply = co_await c.readHead(head);
    c.stream()->setReadDeadline(kNoDeadline);
    if (reply && reply->status >= 200) co_return;
    if (!reply && !reply.error().timeout()) co_return;
  }
  // The body goes out while the reply is awaited, so that a reply sent
  // before the upstream has read the body is heard.
  body.start(c.stream()->get_executor(), c, out);
  for (;;) {
    reply = co_await c.readHead(head);
    if (!reply || reply->status >= 200) co_return;
    if (reply->status == 101) {
      reply = fail("http: unexpected 101 reply to a request without upgrade");
      co_return;
    }
  }
}

UpstreamRequest SingleHostProxy::outbound(const Request& r, std::string& originForm) const {
  UpstreamRequest out;
  out.method = r.method;
  out.host = r.host.empty() ? target_.host : r.host;
  out.header = r.header;
  if (r.contentLength != 0) {
    out.body = r.body;
    out.contentLength = r.contentLength;
  }
  removeHopByHopHeaders(out.header);
  if (auto hp = splitHostPort(r.remoteAddr); hp) {
    std::string forwarded;
    if (const auto prior = r.header.values("X-Forwarded-For"); !prior.empty()) {
      for (std::string_view v : prior) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += v;
      }
      forwarded += ", ";
    }
    out.header.set("X-Forwarded-For", forwarded + hp->first);
  }
  std::string path = singleJoiningSlash(target_.escapedPath(), r.url.escapedPath());
  if (path.empty()) path = "/";
  std::string query = target_.rawQuery.empty() || r.url.rawQuery.empty() ? target_.rawQuery + r.url.rawQuery
                                                                          : target_.rawQuery + "&" + r.url.rawQuery;
  originForm = query.empty() ? path : path + "?" + query;
  return out;
}

std::string SingleHostProxy::targetFor(const UpstreamConn& c, const std::string& originForm) const {
  return c.viaHttpProxy() ? target_.scheme + "://" + target_.host + originForm : originForm;
}

Task<bool> SingleHostProxy::exchangeAnew(ResponseWriter& w, const Request& r, UpstreamRequest& out,
                                         const std::string& originForm, bool head, BodySender& body,
                                         std::unique_ptr<UpstreamConn>& conn, Result<ResponseHead>& reply) {
  // A connection given here is a pooled one whose exchange failed.
  bool reused = conn != nullptr;
  for (int attempt = 0;; ++attempt) {
    if (!conn) {
      conn = pool_->take();
      reused = conn != nullptr;
      if (!conn) {
        auto dialed = co_await UpstreamConn::dial(address_, tls_, settings_);
        if (!dialed) {
          (void)co_await proxyError(w, dialed.error());
          co_return false;
        }
        conn = std::move(*dialed);
      }
      out.target = targetFor(*conn, originForm);
      co_await exchange(*conn, out, head, body, reply);
      if (reply) co_return true;
    }
    (void)conn->stream()->close();
    // A body write that failed (the upstream went away, the visitor's body
    // broke off) is what ended the exchange.
    auto sent = co_await body.stop();
    if (!sent && !sent.error().is(ErrorKind::canceled)) reply = fail(sent.error());
    // An idle connection the upstream had already given up on fails before
    // any reply byte: such a request goes once more on a new connection when
    // sending it again cannot repeat work or lose body bytes.
    const bool retry = attempt == 0 && reused && !conn->receivedAny() && !conn->bodyTaken() &&
                       (idempotent(r.method) || !out.body);
    if (!retry) {
      (void)co_await proxyError(w, reply.error());
      co_return false;
    }
    conn.reset();
  }
}

void SingleHostProxy::passHead(ResponseWriter& w, ResponseHead& reply) {
  removeHopByHopHeaders(reply.header);
  if (w.header().empty()) {
    w.header() = std::move(reply.header);
  } else {
    for (const auto& [k, vs] : reply.header.entries()) {
      for (std::string_view v : vs) w.header().add(k, v);
    }
  }
}

// The common case (a pooled connection that answers) in a frame of its own
// that holds only what it needs, so that its memory is of a size the
// allocator keeps per thread; the request is built, the reply's head passed
// on and a connection dialled or retried elsewhere.
Task<Status> SingleHostProxy::serveHttp(ResponseWriter& w, Request& r) {
  std::string originForm;
  UpstreamRequest out = outbound(r, originForm);
  const bool head = r.method == "HEAD";
  BodySender body;
  Result<ResponseHead> reply = fail("no attempt");
  std::unique_ptr<UpstreamConn> conn = pool_->take();
  if (conn) {
    out.target = targetFor(*conn, originForm);
    co_await exchange(*conn, out, head, body, reply);
  }
  if (!reply) {
    const bool answered = co_await exchangeAnew(w, r, out, originForm, head, body, conn, reply);
    if (!answered) co_return ok();
  }
  passHead(w, *reply);
  w.writeHeader(reply->status);
  Status copied = co_await sendBody(w, *conn, *reply);
  // A body still going out at the end of the reply is not wanted: the
  // connection closes (failing the writer's next write) and a wait for more
  // of the visitor's body is cancelled. The writer ends here either way, as
  // the visitor's body is not ours once this handler returns.
  if (!copied || body.running()) (void)conn->stream()->close();
  if (body.started()) (void)co_await body.stop();
  if (!copied) co_return copied;
  if (conn->reusable()) {
    auto ex = conn->stream()->get_executor();
    pool_->put(std::move(conn), ex);
  } else {
    (void)conn->stream()->close();
  }
  co_return ok();
}

Task<Status> SingleHostProxy::sendBody(ResponseWriter& w, UpstreamConn& c, const ResponseHead& reply) {
  // A body that is here already goes to the writer in one piece, which
  // sends it with the head once the handler returns.
  if (auto rest = c.takeBufferedBody()) {
    if (!rest->empty()) return w.write(*rest);
    return []() -> Task<Status> { co_return ok(); }();
  }
  return copyBody(w, c, reply);
}

Task<Status> SingleHostProxy::copyBody(ResponseWriter& w, UpstreamConn& c, const ResponseHead& reply) {
  // The head and every piece go out as they arrive: a slow stream (an event
  // stream, a long poll, a large file behind a pause) is never held back to
  // fill a buffer. Under load each read returns a full buffer anyway.
  // A reply that ends now, or whose body is here already, is left to the
  // writer, which sends it with the head; a head without a Content-Type
  // waits for the first piece, from which the writer tells the type.
  if (reply.contentLength != 0 && w.header().has("Content-Type") && !c.bodyBuffered()) {
    QRY_CO_CHECK(co_await w.flush());
  }
  // A short body of a declared length needs no more room than it has.
  const std::size_t size = reply.contentLength > 0
                               ? static_cast<std::size_t>(std::min<std::int64_t>(reply.contentLength, kCopyBuffer))
                               : kCopyBuffer;
  auto storage = std::make_unique_for_overwrite<std::byte[]>(size);
  std::span<std::byte> buf(storage.get(), size);
  for (;;) {
    auto n = co_await c.readBody(buf);
    if (!n) {
      if (n.error().is(ErrorKind::eof)) co_return ok();
      co_return fail(Error::wrap("http: reverse proxy read error during body copy", n.error()));
    }
    auto st = co_await w.write(buf.first(*n));
    if (st) st = co_await w.flush();
    if (!st) co_return st;
  }
}

}  // namespace

void removeHopByHopHeaders(Header& h) {
  // The keys to drop are found first (a held key or value stays readable
  // while others are deleted) and deleted after: the ones Connection names,
  // and the hop-by-hop keys the map holds, looked for in one pass over its
  // canonical keys.
  boost::container::small_vector<std::string_view, 8> drop;
  for (std::string_view v : h.values("Connection")) {
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = trimBlanks(v.substr(0, comma));
      if (!token.empty()) drop.push_back(token);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  for (const auto& [key, values] : h.entries()) {
    if (std::ranges::find(kHopHeaders, key) != std::end(kHopHeaders)) drop.push_back(key);
  }
  for (auto k : drop) h.del(k);
}

std::shared_ptr<ReverseProxy> newSingleHostReverseProxy(Url target, TransportSettings settings) {
  return std::make_shared<SingleHostProxy>(std::move(target), std::move(settings));
}

}  // namespace qrytide::platform::http
