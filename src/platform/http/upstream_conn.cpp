// The client side of one upstream HTTP/1.1 connection: dialling (directly or
// through a proxy, with TLS), writing a request, and reading the reply with
// Beast's parser fed by hand, so that the bytes of a head or body can also be
// passed on exactly as they arrived.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "platform/base64.h"
#include "platform/http/body_parser.h"
#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "platform/quote.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "platform/tls.h"

namespace qrytide::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A reply head larger than this is refused.
constexpr std::uint32_t kMaxResponseHeader = 1 << 20;
// Bytes asked of the connection per read.
constexpr std::size_t kReadChunk = 32 << 10;
// Request body bytes read per chunk written upstream, and the room kept in
// front of them for a chunk-size line.
constexpr std::size_t kBodyChunk = 32 << 10;
// Sized so the chunk-size line can be laid right-aligned against the data: a full 32768-byte chunk
// needs "8000\r\n", 6 bytes, which then starts at offset 12.
constexpr std::size_t kChunkPrefix = 18;

// Reads a reply head into our own Header and copies body bytes into the
// buffer the current read gives it (or drops them when `discard`).
class ResponseParser : public detail::BodyParser<false> {
 public:
  int status = 0;
  std::string reason;
  // Major times ten plus minor, as Beast passes it: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version = 11;
  Header header;

 private:
  // The base class demands this override, but a parser of replies has no request line to report,
  // so reaching it is an error.
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view text, int v, beast::error_code&) override {
    status = code;
    reason = std::string(text);
    version = v;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
};

Error malformed(const beast::error_code& ec) {
  return Error(fmt::format("malformed HTTP response: {}", ec.message()));
}

// Methods for which writeHead states "Content-Length: 0" when there is no body. The match is
// case-sensitive.
bool sendsEmptyLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Serves one exchange at a time, and again for the next while reusable() holds: writeHead,
// writeBody (perhaps running beside the reads, through BodySender), readHead, then the body by
// readBody, takeBufferedBody or copyBodyRaw. Bytes go from the stream into buf_ by fill(), and
// leave buf_ once the parser has taken them, so whatever follows the head is kept for the body
// calls.
class UpstreamConnImpl final : public UpstreamConn {
 public:
  UpstreamConnImpl(StreamPtr s, std::string proxyAuth, bool viaHttpProxy)
      : stream_(std::move(s)), proxyAuth_(std::move(proxyAuth)), viaHttpProxy_(viaHttpProxy) {}

  Task<Status> writeHead(const UpstreamRequest& r) override;
  Task<Status> writeBody(const UpstreamRequest& r) override;

  bool bodyTaken() const override { return bodyTaken_; }

  Task<Result<ResponseHead>> readHead(bool headRequest) override;
  const std::string& rawHead() const override { return rawHead_; }

  // Lends `out` to the parser as the place for decoded body bytes and reports how much of it was
  // filled. The end of the body comes back as EofError, and so does every later call for the same
  // reply.
  Task<Result<std::size_t>> readBody(std::span<std::byte> out) override {
    if (!parser_ || !parser_->is_header_done()) co_return fail("http: no reply head read");
    for (;;) {
      if (parser_->is_done()) co_return fail(EofError());
      if (buf_.size() > 0) {
        beast::error_code ec;
        parser_->setOutput(out);
        std::size_t n = parser_->put(buf_.data(), ec);
        buf_.consume(n);
        std::size_t got = out.size() - parser_->room();
        // The parser must not keep a pointer into the caller's buffer once this call returns.
        parser_->setOutput({});
        // need_buffer means that `out` is full and need_more that the input stops midway; both are
        // ordinary pauses, not bad data.
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          broken_ = true;
          co_return fail(malformed(ec));
        }
        if (got > 0) co_return got;
        // Input can be used up without giving body bytes, as a chunk-size line is. Go round again
        // while the parser moves forward and has input left; otherwise only the connection can
        // help.
        if (parser_->is_done() || (n > 0 && buf_.size() > 0)) continue;
      }
      auto st = co_await fill();
      if (!st) {
        if (auto ended = onEnd(st.error()); !ended) co_return fail(ended.error());
        co_return fail(EofError());
      }
    }
  }

  // Tells whether the rest of the body can be had without waiting on the connection. A chunked
  // body, or one that runs to the end of the connection, answers false until the parser has
  // finished it, since its remaining length isn't known.
  bool bodyBuffered() const override {
    if (!parser_ || !parser_->is_header_done()) return false;
    if (parser_->is_done()) return true;
    auto left = parser_->content_length_remaining();
    return left && !parser_->chunked() && *left <= buf_.size();
  }

  // Gives the remaining body as a view into buf_, without a copy. The view lasts only until
  // something fills the buffer again, so it must be used up before the next read. nullopt means
  // the body isn't fully here, or that parsing it failed and the connection is now broken.
  std::optional<std::span<const std::byte>> takeBufferedBody() override {
    if (!bodyBuffered()) return std::nullopt;
    if (parser_->is_done()) return std::span<const std::byte>();
    // The rest is the next `left` bytes of the buffer: the parser passes
    // over them, and they stay where they are until the next fill.
    const std::size_t left = static_cast<std::size_t>(*parser_->content_length_remaining());
    const auto* at = static_cast<const char*>(buf_.data().data());
    parser_->discard = true;
    std::size_t taken = 0;
    while (taken < left && !parser_->is_done()) {
      beast::error_code ec;
      std::size_t n = parser_->put(asio::const_buffer(at + taken, left - taken), ec);
      if (ec || n == 0) break;
      taken += n;
    }
    parser_->discard = false;
    // Only moves flat_buffer's offsets: the bytes at `at` aren't touched, which is what keeps the
    // returned view good.
    buf_.consume(taken);
    if (taken != left || !parser_->is_done()) {
      broken_ = true;
      return std::nullopt;
    }
    return std::span(reinterpret_cast<const std::byte*>(at), left);
  }

  // Passes on the very bytes the parser consumed, chunk framing included, while the parser merely
  // finds where the body ends. `discard` stays set afterwards; the next readHead starts with a new
  // parser.
  Task<Status> copyBodyRaw(Stream& to) override {
    if (!parser_ || !parser_->is_header_done()) co_return fail("http: no reply head read");
    parser_->discard = true;
    for (;;) {
      if (parser_->is_done()) co_return ok();
      if (buf_.size() > 0) {
        beast::error_code ec;
        auto data = buf_.data();
        std::size_t n = parser_->put(data, ec);
        if (ec && ec != bhttp::error::need_more) {
          broken_ = true;
          co_return fail(malformed(ec));
        }
        if (n > 0) {
          QRY_CO_CHECK(co_await to.write(std::span(static_cast<const std::byte*>(data.data()), n)));
          // Only after the write has finished, because the span being written points into buf_.
          buf_.consume(n);
          continue;
        }
      }
      auto st = co_await fill();
      // When the body runs to the end of the connection, onEnd turns the end of the stream into
      // success.
      if (!st) co_return onEnd(st.error());
    }
  }

  // All four must hold. requestDone_ matters because an upstream may answer before it has the
  // whole request body, and the unsent rest would then be mixed up with the next request.
  bool reusable() const override {
    return !broken_ && requestDone_ && parser_ && parser_->is_done() && parser_->keep_alive();
  }
  bool receivedAny() const override { return receivedAny_; }
  // Hands over what was read from the stream but not parsed. A caller that goes on with stream()
  // directly needs these bytes first, as the stream won't give them again.
  std::string takeBuffered() override {
    auto data = buf_.data();
    std::string out(static_cast<const char*>(data.data()), data.size());
    buf_.consume(data.size());
    return out;
  }
  bool viaHttpProxy() const override { return viaHttpProxy_; }
  StreamPtr stream() const override { return stream_; }

 private:
  // Stream::read spelled out: a coroutine less per fill.
  Task<Status> fill();
  // The connection ended inside a body: the end of a body that runs to the
  // end of the connection, else a cut-off reply.
  Status onEnd(const Error& e) {
    // Set even when the body ended properly: nothing more can be read from this connection.
    broken_ = true;
    if (!e.is(ErrorKind::eof)) return fail(e);
    beast::error_code ec;
    // Beast refuses the end here if a stated length or the last chunk is still outstanding: with
    // Content-Length 10 and 4 bytes received the result is UnexpectedEofError.
    parser_->put_eof(ec);
    if (ec) return fail(UnexpectedEofError());
    return ok();
  }

  StreamPtr stream_;
  std::string proxyAuth_;
  bool viaHttpProxy_;
  // Received but not yet parsed. It isn't cleared between exchanges.
  beast::flat_buffer buf_;
  // Empty until the first readHead, then replaced for each reply.
  std::optional<ResponseParser> parser_;
  std::string rawHead_;
  std::string head_;  // the request head being written
  // The request has been written to its last byte, body included.
  bool requestDone_ = false;
  // At least one read of the request body succeeded, so its source no longer stands at its start.
  bool bodyTaken_ = false;
  bool receivedAny_ = false;
  // Once set it stays set; no later request clears it.
  bool broken_ = false;
};

// Writes the request line and headers. Host and the body's framing come from the fields of `r`,
// not from its header, so the two can't contradict each other.
Task<Status> UpstreamConnImpl::writeHead(const UpstreamRequest& r) {
  requestDone_ = false;
  bodyTaken_ = false;
  receivedAny_ = false;
  // The head is built in the connection's own buffer, whose room stays for
  // the next request.
  std::string& out = head_;
  out.clear();
  out += r.method;
  out += ' ';
  out += r.target;
  out += ' ';
  out += r.proto;
  out += "\r\nHost: ";
  out += r.host;
  out += "\r\n";
  // A negative contentLength stands for an unknown length and leads to chunked coding; zero counts
  // as no body even when r.body is set.
  const bool hasBody = r.body && r.contentLength != 0;
  if (hasBody && r.contentLength < 0) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (hasBody || sendsEmptyLength(r.method) || r.header.has("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", hasBody ? r.contentLength : 0);
  }
  // Only for plain requests that the proxy itself reads. For a TLS target the credentials went out
  // with CONNECT and must not reach the upstream.
  if (viaHttpProxy_ && !proxyAuth_.empty()) out += "Proxy-Authorization: " + proxyAuth_ + "\r\n";
  // The names listed are left out: the first three were settled above, and writeBody ends a
  // chunked body without trailers, so none may be announced.
  r.header.write(out, {"Host", "Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  // What the stream takes at once needs no write operation.
  std::string_view rest = out;
  if (auto now = stream_->tryWriteNow(asio::const_buffer(rest.data(), rest.size()))) {
    if (now->first) co_return fail(toError(now->first));
    // If 120 bytes of a 300-byte head were taken, the write below sends the other 180.
    rest.remove_prefix(std::min(now->second, rest.size()));
  }
  if (!rest.empty()) QRY_CO_CHECK(co_await stream_->write(rest));
  if (!hasBody) requestDone_ = true;
  co_return ok();
}


// Sends the body in the framing writeHead announced, so it must be given the same `r`. Does
// nothing if there is no body or it has already been sent.
Task<Status> UpstreamConnImpl::writeBody(const UpstreamRequest& r) {
  if (!r.body || r.contentLength == 0 || requestDone_) co_return ok();
  const bool chunked = r.contentLength < 0;
  std::int64_t left = r.contentLength;
  // Laid out as size line, data, "\r\n", so that a chunk goes out in a single write with no second
  // copy of its data.
  std::vector<std::byte> buf(kChunkPrefix + kBodyChunk + 2);
  for (;;) {
    std::size_t room = kBodyChunk;
    if (!chunked) {
      if (left == 0) break;
      // Never reads past the announced length, even if the source holds more.
      room = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(room)));
    }
    auto n = co_await r.body->read(std::span(buf).subspan(kChunkPrefix, room));
    if (!n) {
      // Only a chunked body may end by eof. With a stated length the loop stops at left == 0, so
      // an eof seen here means the source fell short.
      if (n.error().is(ErrorKind::eof) && chunked) break;
      // A body that breaks off leaves the upstream waiting for the rest:
      // closing the connection also ends a read of its reply.
      if (!n.error().is(ErrorKind::canceled)) (void)stream_->close();
      if (n.error().is(ErrorKind::eof)) co_return fail(UnexpectedEofError());
      co_return fail(n.error());
    }
    // Set before the write, so it holds even if that write fails.
    bodyTaken_ = true;
    if (chunked) {
      auto size = fmt::format("{:x}\r\n", *n);
      // For 300 bytes the line is "12c\r\n", 5 bytes at offset 13; the data follows at 18 and the
      // closing "\r\n" at 318, 307 bytes in all.
      std::size_t start = kChunkPrefix - size.size();
      std::memcpy(buf.data() + start, size.data(), size.size());
      std::memcpy(buf.data() + kChunkPrefix + *n, "\r\n", 2);
      QRY_CO_CHECK(co_await stream_->write(std::span(buf).subspan(start, size.size() + *n + 2)));
    } else {
      left -= static_cast<std::int64_t>(*n);
      QRY_CO_CHECK(co_await stream_->write(std::span(buf).subspan(kChunkPrefix, *n)));
    }
  }
  if (chunked) QRY_CO_CHECK(co_await stream_->write(std::string_view("0\r\n\r\n")));
  requestDone_ = true;
  co_return ok();
}

Task<Result<ResponseHead>> UpstreamConnImpl::readHead(bool headRequest) {
  parser_.emplace();
  parser_->header_limit(kMaxResponseHeader);
  // Lifts Beast's default limit on body size; bodies are streamed, not collected.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may state a Content-Length yet carries no body. Without this the parser would
  // wait for one.
  parser_->skip(headRequest);
  rawHead_.clear();
  for (;;) {
    if (buf_.size() > 0) {
      beast::error_code ec;
      auto data = buf_.data();
      // Not yet eager, the parser stops right after the head. That keeps rawHead_ free of body
      // bytes, which stay in buf_.
      std::size_t n = parser_->put(data, ec);
      rawHead_.append(static_cast<const char*>(data.data()), n);
      buf_.consume(n);
      if (parser_->is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) {
        broken_ = true;
        co_return fail(malformed(ec));
      }
    }
    auto st = co_await fill();
    if (!st) {
      broken_ = true;
      if (st.error().is(ErrorKind::eof)) {
        // A plain eof says that not one byte of a reply came; anything less than a whole head is
        // reported as cut off.
        co_return fail(rawHead_.empty() && buf_.size() == 0 ? EofError() : UnexpectedEofError());
      }
      co_return fail(st.error());
    }
  }
  // From here one put may run through several chunks as far as the input allows.
  parser_->eager(true);
  ResponseHead h;
  h.status = parser_->status;
  h.reason = parser_->reason;
  h.protoMinor = parser_->version % 10;
  h.header = std::move(parser_->header);
  // Already done means no body follows, as for HEAD, 204 or a length of zero. A HEAD reply's
  // stated length is then found only in h.header.
  if (parser_->is_done()) {
    h.contentLength = 0;
  } else if (auto cl = parser_->content_length(); cl && !parser_->chunked()) {
    h.contentLength = static_cast<std::int64_t>(*cl);
  }
  co_return h;
}

// Stream::read spelled out: a coroutine less per fill.
Task<Status> UpstreamConnImpl::fill() {
  // Adds up to kReadChunk bytes behind what buf_ holds. prepare may move the storage, which ends
  // the life of views taken earlier. A read that needs no waiting is tried first.
  auto space = buf_.prepare(kReadChunk);
  const asio::mutable_buffer into(space.data(), space.size());
  std::optional<Stream::IoOutcome> got = stream_->tryReadNow(into);
  if (!got && stream_->readsWithoutOperation()) {
    auto n = co_await stream_->read(std::span(static_cast<std::byte*>(into.data()), into.size()));
    if (!n) co_return fail(n.error());
    got.emplace(boost::system::error_code(), *n);
  } else if (!got) {
    // as_tuple gives the error as a value, so eof takes the same path as in the other two branches
    // instead of being thrown.
    auto [ec, n] = co_await stream_->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    got.emplace(ec, n);
  }
  if (got->first) co_return fail(toError(got->first));
  buf_.commit(got->second);
  receivedAny_ = true;
  co_return ok();
}

TlsClientConfig tlsConfig(const std::string& host, const TransportSettings& s) {
  TlsClientConfig c;
  c.serverName = host;
  c.alpn = {"http/1.1"};
  c.caFile = s.caFile;
  c.insecure = s.insecure;
  return c;
}

// "Basic <user:password>" of a proxy URL with credentials, else "".
std::string proxyAuthorization(const Url& proxy) {
  // A missing password still leaves the colon: user "u" alone is encoded as "u:".
  if (!proxy.username) return {};
  return "Basic " + base64Encode(*proxy.username + ":" + proxy.password.value_or(""));
}

// Opens a tunnel to `address` through an HTTP proxy with CONNECT.
Task<Status> proxyConnect(Stream& s, const std::string& address, const std::string& auth) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", address);
  if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
  req += "\r\n";
  QRY_CO_CHECK(co_await s.write(req));
  // The head of the proxy's answer, read byte by byte so nothing of the
  // tunnel's first bytes is taken.
  std::string head;
  std::byte b[1];
  while (!head.ends_with("\r\n\r\n")) {
    // Bounds an answer that never comes to its blank line.
    if (head.size() > kMaxResponseHeader) co_return fail("proxy answer too large");
    QRY_CO_CHECK(co_await readFull(s, b));
    head += static_cast<char>(b[0]);
  }
  auto line = std::string_view(head).substr(0, head.find("\r\n"));
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) co_return fail(Error("malformed HTTP response " + quote(line)));
  // "HTTP/1.1 407 Denied" leaves "407 Denied", which becomes the error text.
  auto status = line.substr(sp + 1);
  if (!status.starts_with("200")) co_return fail(std::string(status));
  co_return ok();
}

}  // namespace

// Shared by the BodySender and the completion handler, so it outlives whichever goes first.
struct BodySender::State {
  asio::cancellation_signal cancel;
  Event done;
  bool stopped = false;
  Status result;
  std::exception_ptr error;
};

// Runs writeBody as a task of its own, so the reply can be read meanwhile. `c` and `r` are used by
// reference and must live until the task has ended; stop() waits for that.
void BodySender::start(const Executor& ex, UpstreamConn& c, const UpstreamRequest& r) {
  state_.reset();
  if (!r.body || r.contentLength == 0) return;
  auto s = std::make_shared<State>();
  state_ = s;
  // The handler keeps the state, and so the signal the task is bound to, until
  // the task has ended.
  asio::co_spawn(ex, c.writeBody(r),
                 asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e, Status st) {
                   s->error = e;
                   s->result = std::move(st);
                   // Last, since a waiter in stop() reads error and result once it is woken.
                   s->done.set();
                 }));
}

bool BodySender::running() const { return state_ && !state_->done.isSet(); }

// Cancels the writer if it is still running and waits for its end in any case. A second call finds
// no state and returns ok.
Task<Status> BodySender::stop() {
  auto s = std::move(state_);
  if (!s) co_return ok();
  if (!s->done.isSet()) {
    // A pending wait fails with operation_aborted; the writer's next
    // co_await, should none be pending, throws it.
    s->stopped = true;
    s->cancel.emit(asio::cancellation_type::terminal);
  }
  (void)co_await s->done.wait();
  if (s->error) {
    // An exception after a stop is taken as the cancellation; one that came by itself goes on to
    // the caller.
    if (!s->stopped) std::rethrow_exception(s->error);
    co_return fail(CanceledError());
  }
  co_return s->result;
}

Task<Result<std::unique_ptr<UpstreamConn>>> UpstreamConn::dial(std::string address, bool tls,
                                                             const TransportSettings& settings) {
  // A connect function given in the settings replaces everything below: neither proxy nor TLS is
  // applied to its stream.
  if (settings.connect) {
    QRY_CO_TRY(auto opened, co_await settings.connect(address));
    std::unique_ptr<UpstreamConn> out = std::make_unique<UpstreamConnImpl>(std::move(opened), std::string(), false);
    co_return out;
  }
  const std::string scheme = tls ? "https" : "http";
  // A proxy value in the settings, even an empty one, keeps the environment from being asked.
  std::string proxy = settings.proxy ? *settings.proxy : proxyFromEnvironment(scheme + "://" + address);
  QRY_CO_TRY(auto hostPort, splitHostPort(address));
  StreamPtr conn;
  std::string auth;
  bool viaHttpProxy = false;
  if (!proxy.empty()) {
    auto what = [](Error e) { return fail(Error::wrap("proxyconnect tcp", std::move(e))); };
    auto pu = parseUrl(proxy);
    if (!pu) co_return what(pu.error());
    if (pu->scheme != "http" && pu->scheme != "https") {
      co_return what(Error("unsupported proxy scheme " + quote(pu->scheme)));
    }
    std::string port = pu->port().empty() ? (pu->scheme == "https" ? "443" : "80") : pu->port();
    auto dialed = co_await dialTcp(joinHostPort(pu->hostname(), port), settings.dialTimeout);
    if (!dialed) co_return what(dialed.error());
    conn = *dialed;
    if (pu->scheme == "https") {
      conn->setDeadline(steadyClock().now() + settings.tlsHandshakeTimeout);
      auto t = co_await tlsClient(conn, tlsConfig(pu->hostname(), settings));
      if (!t) co_return what(t.error());
      conn->setDeadline(kNoDeadline);
      conn = *t;
    }
    auth = proxyAuthorization(*pu);
    // A TLS target needs a tunnel through the proxy; a plain one sends its requests to the proxy
    // itself, which viaHttpProxy() reports.
    if (tls) {
      if (auto st = co_await proxyConnect(*conn, address, auth); !st) {
        (void)conn->close();
        co_return what(st.error());
      }
    } else {
      viaHttpProxy = true;
    }
  } else {
    QRY_CO_TRY(conn, co_await dialTcp(address, settings.dialTimeout));
  }
  if (tls) {
    StreamPtr raw = conn;
    // The deadline bounds the handshake only and is lifted again on the same stream. Through an
    // https proxy this is a second TLS layer inside the first.
    raw->setDeadline(steadyClock().now() + settings.tlsHandshakeTimeout);
    auto t = co_await tlsClient(raw, tlsConfig(hostPort.first, settings));
    if (!t) {
      if (t.error().timeout()) co_return fail(Error("net/http: TLS handshake timeout", ErrorKind::timeout));
      co_return fail(t.error());
    }
    raw->setDeadline(kNoDeadline);
    conn = *t;
  }
  std::unique_ptr<UpstreamConn> out = std::make_unique<UpstreamConnImpl>(std::move(conn), std::move(auth), viaHttpProxy);
  co_return out;
}

}  // namespace qrytide::platform::http
