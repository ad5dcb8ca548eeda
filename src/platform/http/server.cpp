#include "platform/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <cstring>
#include <ctime>

#include "platform/http/cookie.h"
#include "platform/http/reply.h"

namespace qrytide::platform {

namespace {

class ChannelListener : public HandoverListener {
 public:
  explicit ChannelListener(Executor ex) : ch_(ex, 0) {}
  ~ChannelListener() override { ch_.close(); }

  Task<Result<StreamPtr>> accept() override {
    if (closed_) co_return fail(ClosedError());
    auto [ec, s] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ClosedError());
    co_return s;
  }
  Task<Status> acceptClient(StreamPtr stream) override {
    if (closed_) co_return fail(ClosedError());
    auto [ec] = co_await ch_.async_send(boost::system::error_code(), std::move(stream),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ClosedError());
    co_return ok();
  }
  Status close() override {
    if (!closed_) {
      closed_ = true;
      ch_.close();
    }
    return ok();
  }

 private:
  asio::experimental::channel<void(boost::system::error_code, StreamPtr)> ch_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<HandoverListener> HandoverListener::make(Executor ex) {
  return std::make_shared<ChannelListener>(std::move(ex));
}

}  // namespace qrytide::platform

namespace qrytide::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Unread request bodies up to this size are read and dropped so the
// connection can serve the next request; larger ones close it.
constexpr std::size_t kMaxPostHandlerRead = 256 << 10;
// Body bytes held before the header goes out: a body that ends within it
// gets a Content-Length, a longer one is chunked.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Chunk size once the response is streaming.
constexpr std::size_t kChunkBuffer = 16 << 10;

constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string cachedDate() {
  static thread_local std::time_t last = 0;
  static thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(std::chrono::sys_seconds(std::chrono::seconds(now)));
  }
  return text;
}

}  // namespace

const Error& ServerClosedError() {
  static const Error e = Error::sentinel("http: Server closed");
  return e;
}

class ServerConn;

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ServerConn& conn, Request& req) : conn_(conn), req_(req) {}
  Header& header() override { return handlerHeader_; }
  void writeHeader(int status) override;
  Task<Status> write(std::span<const std::byte> data) override;
  Task<Status> flush() override;
  Task<Result<Hijacked>> hijack() override;

  Task<Status> finish();
  // Forgets everything not yet sent so a 500 can replace it.
  bool resetForFailure();

  bool hijacked = false;
  bool closeAfterReply = false;
  bool headerSent = false;

 private:
  Task<Status> sendPending(bool final);
  std::string buildHeader(bool final);

  ServerConn& conn_;
  Request& req_;
  Header handlerHeader_;
  Header snapshot_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool chunking_ = false;
  std::string pending_;
  std::int64_t written_ = 0;
  std::int64_t declaredLength_ = -1;
};

class ServerConn {
 public:
  ServerConn(std::shared_ptr<Server> server, StreamPtr stream, bool tls)
      : server_(std::move(server)), stream_(std::move(stream)), tls_(tls) {}

  Task<void> run();

  // The body interface of the current request.
  Task<Result<std::size_t>> readBody(std::span<std::byte> buf);
  Task<Status> writeRaw(std::string_view data) {
    auto st = co_await stream_->write(data);
    if (!st) broken_ = true;
    co_return st;
  }
  // Reads what is left of the body, up to the drain limit.
  Task<bool> drainBody();

  std::shared_ptr<Server> server_;
  StreamPtr stream_;
  bool tls_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool bodyDone_ = false;
  bool bodyFailed_ = false;
  bool continuePending_ = false;
  bool wroteContinue_ = false;
  bool bodyRequested_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  std::uint64_t id_ = 0;

 private:
  Task<Status> serveOne(bool& keepGoing);
  Task<void> rejectRaw(int code, std::string_view detail);
};

namespace {

class ConnBody : public Body {
 public:
  explicit ConnBody(ServerConn& c) : c_(&c) {}
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    if (!c_) co_return fail("http: invalid Read on closed Body");
    co_return co_await c_->readBody(buf);
  }
  void detach() { c_ = nullptr; }

 private:
  ServerConn* c_;
};

}  // namespace

Task<Result<std::size_t>> ServerConn::readBody(std::span<std::byte> out) {
  if (bodyFailed_) co_return fail("http: invalid Read on closed Body");
  if (bodyDone_) co_return fail(EofError());
  bodyRequested_ = true;
  if (continuePending_ && !wroteContinue_) {
    wroteContinue_ = true;
    QRY_CO_CHECK(co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  while (true) {
    if (parser_->is_done()) {
      bodyDone_ = true;
      co_return fail(EofError());
    }
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await bhttp::async_read_some(*stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = out.size() - body.size;
    if (ec) {
      bodyFailed_ = true;
      if (ec == bhttp::error::partial_message || ec == asio::error::eof) co_return fail(UnexpectedEofError());
      co_return fail(toError(ec));
    }
    if (got > 0) co_return got;
  }
}

Task<bool> ServerConn::drainBody() {
  if (bodyDone_) co_return true;
  if (bodyFailed_) co_return false;
  if (continuePending_ && !wroteContinue_) co_return false;  // the client waits for our go-ahead
  std::byte scratch[8192];
  std::size_t total = 0;
  while (total <= kMaxPostHandlerRead) {
    auto n = co_await readBody(scratch);
    if (!n) co_return n.error().is(ErrorKind::eof);
    total += *n;
  }
  co_return false;
}

void ConnWriter::writeHeader(int status) {
  if (hijacked) {
    stdLog("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wroteHeader_) {
    stdLog("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    stdLog(fmt::format("http: invalid WriteHeader code {}", status));
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  snapshot_ = handlerHeader_;
  if (auto cl = snapshot_.get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    std::string text(cl);
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end == '\0' && v >= 0) {
      declaredLength_ = v;
    } else {
      stdLog(fmt::format("http: invalid Content-Length of \"{}\"", cl));
      snapshot_.del("Content-Length");
    }
  }
}

std::string ConnWriter::buildHeader(bool final) {
  Header& h = snapshot_;
  const bool isHead = req_.method == "HEAD";
  const bool allowed = bodyAllowedForStatus(status_);
  bool hasTE = h.has("Transfer-Encoding");
  std::string te(h.get("Transfer-Encoding"));
  bool hasCL = !h.get("Content-Length").empty();
  if (final && !hasTE && allowed && !hasCL && (!isHead || !pending_.empty())) {
    h.set("Content-Length", std::to_string(pending_.size()));
    hasCL = true;
  }
  if (!final && req_.body && !conn_.bodyDone_ && conn_.continuePending_ && !conn_.wroteContinue_) {
    closeAfterReply = true;
  }
  const bool wants10KeepAlive = !req_.protoAtLeast(1, 1) && headerHasToken(req_.header.get("Connection"), "keep-alive");
  if (wants10KeepAlive && (isHead || hasCL || !allowed) && !closeAfterReply) {
    h.set("Connection", "keep-alive");
  }
  if (headerHasToken(h.get("Connection"), "close")) closeAfterReply = true;
  if (!h.has("Date")) h.set("Date", cachedDate());
  if (!h.has("Content-Type") && !hasTE && allowed && !pending_.empty()) {
    h.set("Content-Type", detectContentType(pending_));
  }
  if (!allowed) {
    h.del("Transfer-Encoding");
    if (status_ != 304) {
      h.del("Content-Type");
      h.del("Content-Length");
    }
  } else if (isHead) {
    h.del("Transfer-Encoding");
  } else if (hasCL) {
    h.del("Transfer-Encoding");
  } else if (req_.protoAtLeast(1, 1)) {
    if (hasTE && equalFold(te, "identity")) {
      closeAfterReply = true;
      h.del("Transfer-Encoding");
    } else {
      chunking_ = true;
      h.set("Transfer-Encoding", "chunked");
    }
  } else {
    closeAfterReply = true;
    h.del("Transfer-Encoding");
  }
  if (closeAfterReply && !headerHasToken(h.get("Connection"), "close")) {
    h.del("Connection");
    if (req_.protoAtLeast(1, 1)) h.set("Connection", "close");
  }
  auto text = statusText(status_);
  std::string out = fmt::format("HTTP/1.{} {:03} {}\r\n", req_.protoAtLeast(1, 1) ? 1 : 0, status_,
                                text.empty() ? fmt::format("status code {}", status_) : std::string(text));
  h.write(out, {"Date", "Content-Length", "Content-Type", "Connection", "Transfer-Encoding"});
  for (auto key : {"Date", "Content-Length", "Content-Type", "Connection", "Transfer-Encoding"}) {
    if (const auto* vs = h.values(key)) {
      for (const auto& v : *vs) out += fmt::format("{}: {}\r\n", key, v);
    }
  }
  out += "\r\n";
  return out;
}

Task<Status> ConnWriter::sendPending(bool final) {
  std::string out;
  if (!headerSent) {
    out = buildHeader(final);
    headerSent = true;
  }
  const bool sendBody = req_.method != "HEAD" && bodyAllowedForStatus(status_);
  if (sendBody && !pending_.empty()) {
    if (chunking_) out += fmt::format("{:x}\r\n", pending_.size());
    out += pending_;
    if (chunking_) out += "\r\n";
  }
  pending_.clear();
  if (final && chunking_ && sendBody) out += "0\r\n\r\n";
  if (out.empty()) co_return ok();
  co_return co_await conn_.writeRaw(out);
}

Task<Status> ConnWriter::write(std::span<const std::byte> data) {
  if (hijacked) co_return fail("http: connection has been hijacked");
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) {
    co_return fail("http: request method or response status code does not allow body");
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (declaredLength_ >= 0 && written_ > declaredLength_) {
    co_return fail("http: wrote more than the declared Content-Length");
  }
  if (conn_.broken_) co_return fail(ClosedError());
  pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (pending_.size() > (headerSent ? kChunkBuffer : kBufferBeforeChunking)) co_return co_await sendPending(false);
  co_return ok();
}

Task<Status> ConnWriter::flush() {
  if (hijacked) co_return fail("http: connection has been hijacked");
  if (!wroteHeader_) writeHeader(200);
  co_return co_await sendPending(false);
}

Task<Result<Hijacked>> ConnWriter::hijack() {
  if (hijacked) co_return fail("http: connection has been hijacked");
  if (wroteHeader_) QRY_CO_CHECK(co_await sendPending(false));
  hijacked = true;
  conn_.hijacked_ = true;
  conn_.server_->untrack(conn_.id_);
  Hijacked h;
  h.stream = conn_.stream_;
  auto data = conn_.buf_.data();
  h.buffered.assign(static_cast<const char*>(data.data()), data.size());
  conn_.buf_.consume(data.size());
  co_return h;
}

bool ConnWriter::resetForFailure() {
  if (headerSent || hijacked) return false;
  handlerHeader_.clear();
  snapshot_.clear();
  pending_.clear();
  wroteHeader_ = false;
  status_ = 0;
  written_ = 0;
  declaredLength_ = -1;
  return true;
}

Task<Status> ConnWriter::finish() {
  if (hijacked) co_return ok();
  if (!wroteHeader_) writeHeader(200);
  if (!headerSent && !(co_await conn_.drainBody())) closeAfterReply = true;
  auto st = co_await sendPending(true);
  if (declaredLength_ >= 0 && bodyAllowedForStatus(status_) && req_.method != "HEAD" && written_ != declaredLength_) {
    closeAfterReply = true;
  }
  if (headerSent && !conn_.bodyDone_ && !(co_await conn_.drainBody())) closeAfterReply = true;
  co_return st;
}

Task<void> ServerConn::rejectRaw(int code, std::string_view detail) {
  std::string text = fmt::format("{} {}", code, statusText(code));
  if (!detail.empty()) text += ": " + std::string(detail);
  (void)co_await writeRaw(fmt::format("HTTP/1.1 {}{}{}", text, kErrorHeaders, text));
}

Task<Status> ServerConn::serveOne(bool& keepGoing) {
  keepGoing = false;
  const auto& settings = server_->settings();
  // Wait for the first byte of the next request under the idle limit, then
  // for the whole header under the header limit.
  if (buf_.size() == 0) {
    stream_->setReadDeadline(settings.idleTimeout.count() ? std::chrono::steady_clock::now() + settings.idleTimeout : kNoDeadline);
    auto space = buf_.prepare(4096);
    auto [ec, n] = co_await stream_->async_read_some(space, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ok();
    buf_.commit(n);
  }
  stream_->setReadDeadline(settings.readHeaderTimeout.count() ? std::chrono::steady_clock::now() + settings.readHeaderTimeout
                                                               : kNoDeadline);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.maxHeaderBytes + 4096, UINT32_MAX)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  auto [ec, n] = co_await bhttp::async_read_header(*stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
  stream_->setReadDeadline(kNoDeadline);
  if (ec == bhttp::error::header_limit) {
    co_await rejectRaw(431, "");
    co_return ok();
  }
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    co_return ok();
  }
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      co_await rejectRaw(400, "");
    }
    co_return ok();
  }

  auto& msg = parser_->get();
  Request r;
  r.method = std::string(msg.method_string());
  r.requestUri = std::string(msg.target());
  r.protoMajor = msg.version() / 10;
  r.protoMinor = msg.version() % 10;
  r.proto = fmt::format("HTTP/{}.{}", r.protoMajor, r.protoMinor);
  int hosts = 0;
  for (const auto& f : msg) {
    std::string name(f.name_string());
    if (equalFold(name, "Host")) {
      ++hosts;
      if (hosts == 1) r.host = std::string(f.value());
      continue;
    }
    r.header.add(name, std::string(f.value()));
  }
  auto parsed = r.method == "CONNECT" && !r.requestUri.starts_with("/")
                    ? parseUrl("http://" + r.requestUri)
                    : parseRequestUri(r.requestUri);
  if (!parsed || hosts > 1 || (r.protoAtLeast(1, 1) && hosts == 0 && r.method != "CONNECT")) {
    co_await rejectRaw(400, hosts == 0 && parsed ? "missing required Host header" : hosts > 1 ? "too many Host headers" : "");
    co_return ok();
  }
  r.url = std::move(*parsed);
  if (r.method == "CONNECT" && !r.requestUri.starts_with("/")) {
    r.url.scheme.clear();
    r.url.path.clear();
  }
  if (r.host.empty()) r.host = r.url.host;
  if (parser_->chunked()) {
    r.transferEncoding = {"chunked"};
    r.contentLength = -1;
  } else {
    r.contentLength = parser_->content_length() ? static_cast<std::int64_t>(*parser_->content_length()) : 0;
  }
  r.close = !parser_->keep_alive();
  r.remoteAddr = stream_->remoteAddress();
  r.tls = tls_;

  bodyDone_ = parser_->is_done();
  bodyFailed_ = false;
  bodyRequested_ = false;
  wroteContinue_ = false;
  continuePending_ = false;
  if (auto expect = r.header.get("Expect"); !expect.empty()) {
    if (r.protoAtLeast(1, 1) && equalFold(expect, "100-continue")) {
      continuePending_ = !bodyDone_;
    } else {
      (void)co_await writeRaw("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return ok();
    }
  }
  auto body = std::make_shared<ConnBody>(*this);
  r.body = body;

  ConnWriter w(*this, r);
  w.closeAfterReply = r.close;
  Status st;
  try {
    st = co_await server_->handler()->serveHttp(w, r);
  } catch (const std::exception& e) {
    st = fail(Error(e.what()));
  } catch (...) {
    st = fail("unknown failure");
  }
  body->detach();
  if (w.hijacked) co_return ok();
  if (!st) {
    stdLog(fmt::format("http: handler failed serving {}: {}", r.remoteAddr, st.error().message()));
    if (w.resetForFailure()) {
      (void)co_await error(w, statusText(500), 500);
    } else {
      // The reply is already on its way: cut it off so the client sees the failure.
      co_return ok();
    }
  }
  auto fin = co_await w.finish();
  if (!fin || broken_) co_return fin;
  keepGoing = !w.closeAfterReply && !server_->closed();
  co_return ok();
}

Task<void> ServerConn::run() {
  bool keepGoing = true;
  while (keepGoing) {
    auto st = co_await serveOne(keepGoing);
    if (!st) break;
    if (hijacked_) co_return;
  }
  if (!hijacked_) {
    if (stream_->canCloseWrite()) (void)stream_->closeWrite();
    (void)stream_->close();
  }
}

Server::Server(Executor ex, HandlerPtr handler, ServerSettings settings)
    : ex_(std::move(ex)), handler_(std::move(handler)), settings_(settings) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::make(Executor ex, HandlerPtr handler, ServerSettings settings) {
  return std::shared_ptr<Server>(new Server(std::move(ex), std::move(handler), settings));
}

std::uint64_t Server::track(StreamPtr s) {
  auto id = nextId_++;
  conns_.emplace(id, std::move(s));
  return id;
}

void Server::untrack(std::uint64_t id) { conns_.erase(id); }

Task<void> Server::serveConn(StreamPtr stream, bool tls) {
  auto self = shared_from_this();
  if (closed_) {
    (void)stream->close();
    co_return;
  }
  ServerConn conn(self, stream, tls);
  conn.id_ = track(stream);
  co_await conn.run();
  untrack(conn.id_);
}

Task<void> Server::serveTlsConn(StreamPtr raw, std::shared_ptr<const TlsServerConfig> config) {
  auto self = shared_from_this();
  if (closed_) {
    (void)raw->close();
    co_return;
  }
  // Tracked during the handshake too, so that close() ends a silent client.
  auto id = track(raw);
  if (settings_.readHeaderTimeout.count()) raw->setReadDeadline(std::chrono::steady_clock::now() + settings_.readHeaderTimeout);
  TlsServerConfig cfg = *config;
  auto tls = co_await tlsServer(raw, std::move(cfg));
  untrack(id);
  if (!tls) {
    stdLog(fmt::format("http: TLS handshake error from {}: {}", raw->remoteAddress(), tls.error().message()));
    co_return;
  }
  raw->setReadDeadline(kNoDeadline);
  co_await serveConn(*tls, true);
}

Task<Status> Server::acceptLoop(ListenerPtr listener, bool tls, std::shared_ptr<const TlsServerConfig> handshake) {
  auto self = shared_from_this();
  if (closed_) co_return fail(ServerClosedError());
  listeners_.push_back(listener);
  for (;;) {
    auto s = co_await listener->accept();
    if (!s) {
      std::erase(listeners_, listener);
      if (closed_) co_return fail(ServerClosedError());
      co_return fail(s.error());
    }
    if (handshake) {
      spawn(ex_, serveTlsConn(std::move(*s), handshake), "https connection");
    } else {
      spawn(ex_, serveConn(std::move(*s), tls), "http connection");
    }
  }
}

Task<Status> Server::serve(ListenerPtr listener, bool tls) {
  co_return co_await acceptLoop(std::move(listener), tls, nullptr);
}

Task<Status> Server::serveTls(ListenerPtr listener, TlsServerConfig config) {
  auto handshake = std::make_shared<const TlsServerConfig>(std::move(config));
  co_return co_await acceptLoop(std::move(listener), true, handshake);
}

void Server::close() {
  closed_ = true;
  auto listeners = listeners_;
  for (auto& l : listeners) (void)l->close();
  auto conns = conns_;
  for (auto& [id, s] : conns) (void)s->close();
}

}  // namespace qrytide::platform::http
