#include "platform/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/http/body_parser.h"
#include "platform/http/cookie.h"
#include "platform/http/reply.h"
#include "platform/quote.h"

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
using namespace std::string_view_literals;

namespace {

// Unread request bodies up to this size are read and dropped so the
// connection can serve the next request; larger ones close it.
constexpr std::size_t kMaxPostHandlerRead = 256 << 10;
// Body bytes held before the header goes out: a body that ends within it
// gets a Content-Length, a longer one is chunked.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Chunk size once the response is streaming.
constexpr std::size_t kChunkBuffer = 16 << 10;
// A write at least this large is sent without being copied into the buffer.
constexpr std::size_t kDirectWrite = 4096;
// The body bytes a type is told from.
constexpr std::size_t kSniffBytes = 512;
// The read buffer of a connection between requests: a large header grows
// it, and it shrinks back before the connection waits for the next request.
constexpr std::size_t kReadBuffer = 4096;

constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Text of a bounded size put together on the stack and copied out once:
// the status line and the fields the server adds itself, whose values are
// its own short texts. (Copies of a fixed size are inlined.)
class HeadText {
 public:
  void add(std::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof buf_ - size_);
    if (n > 0) std::memcpy(buf_ + size_, s.data(), n);
    size_ += n;
  }
  std::string_view view() const { return {buf_, size_}; }

 private:
  char buf_[256];
  std::size_t size_ = 0;
};

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

const std::string& cachedDate() {
  static thread_local std::time_t last = 0;
  static thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(std::chrono::sys_seconds(std::chrono::seconds(now)));
  }
  return text;
}

// The bytes a Host header may hold (a host, a port, IPv6 brackets and zones,
// percent escapes, sub-delimiters); anything else is "malformed Host header".
bool validHostHeader(std::string_view h) {
  static constexpr std::string_view kExtra = "!$%&'()*+,-.:;=[]_~";
  for (unsigned char c : h) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kExtra.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Reads a request header into our own Header (any field size the header
// limit allows, and nothing thrown from inside a read) and copies body bytes
// into the buffer the current body read gives it.
class RequestParser : public detail::BodyParser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;  // without Host
  std::string host;                   // the first Host field
  std::size_t hostFields = 0;         // Host fields seen
  std::size_t transferEncodings = 0;  // Transfer-Encoding fields seen
  std::string transferEncoding;       // the first one's value
  bool sawContentLength = false;
  // A coding other than one "chunked" on HTTP/1.1: the body's framing is
  // unknown, so the request is refused rather than its body read as the next
  // request.
  bool unsupportedTransferEncoding = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override {
    method = std::string(methodText);
    target = std::string(targetText);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (f == bhttp::field::host) {
      if (hostFields++ == 0) host = std::string(value);
      return;
    }
    if (f == bhttp::field::transfer_encoding && transferEncodings++ == 0) transferEncoding = std::string(value);
    if (f == bhttp::field::content_length) sawContentLength = true;
    header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    if (version >= 11 && transferEncodings > 0 &&
        (transferEncodings > 1 || !equalFold(trimBlanks(transferEncoding), "chunked"))) {
      unsupportedTransferEncoding = true;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
};

}  // namespace

const Error& ServerClosedError() {
  static const Error e = Error::sentinel("http: Server closed");
  return e;
}

class ServerConn;

namespace {

// Request::clientGone of the server's requests: whether the connection's
// client has left.
struct ClientGone {
  std::weak_ptr<Stream> stream;
  bool operator()() const {
    auto s = stream.lock();
    return !s || s->peerClosed();
  }
};

}  // namespace

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ServerConn& conn, Request& req)
      : conn_(conn),
        req_(req),
        wants10KeepAlive_(req.protoMajor == 1 && req.protoMinor == 0 &&
                          headerHasToken(req.header.get("Connection"), "keep-alive")),
        wantsClose_(req.close || headerHasToken(req.header.get("Connection"), "close")) {}
  Header& header() override { return handlerHeader_; }
  void writeHeader(int status) override;
  Task<Status> write(std::span<const std::byte> data) override;
  Task<Status> flush() override;
  Task<Result<Hijacked>> hijack() override;
  bool canHijack() const override { return !hijacked; }

  Task<Status> finish();
  // finish without its coroutine where nothing has to wait (the request's
  // body was read to its end, and the stream takes the reply's end at
  // once): its outcome then, else nullopt, and finish does the rest.
  std::optional<Status> finishNow();
  // Forgets everything not yet sent so a 500 can replace it.
  bool resetForFailure();

  bool hijacked = false;
  bool closeAfterReply = false;
  bool headerSent = false;

 private:
  // The buffered body and `more` after it go out (with the header first
  // when it has not gone yet); `more` is not copied on the way.
  Task<Status> sendPending(bool final, std::span<const std::byte> more = {});
  // sendPending up to the wait: the output put together and written as far
  // as the stream takes it at once. The outcome once that is all, else
  // nullopt and what is left: `rest`, then `more` (emptied when it is not to
  // be sent) and `after` it, which sendRest writes. Most replies go out so,
  // without a coroutine.
  std::optional<Status> sendPendingNow(bool final, std::span<const std::byte>& more, std::string_view& rest,
                                       std::string_view& after);
  // The same with nothing more to send: what is left is `rest` alone.
  std::optional<Status> sendPendingNow(bool final, std::string_view& rest) {
    std::span<const std::byte> none;
    std::string_view after;
    return sendPendingNow(final, none, rest, after);
  }
  Task<Status> sendRest(std::string_view rest, std::span<const std::byte> more, std::string_view after);
  // A body shorter than its declared length leaves the client waiting for
  // the rest: the connection closes after it.
  void checkWrittenLength();
  // Appends the status line and header to `out`.
  void buildHeader(std::string& out, bool final, std::string_view sniff);

  ServerConn& conn_;
  Request& req_;
  const bool wants10KeepAlive_;
  const bool wantsClose_;
  // The header as of WriteHeader is the handler's own map until the handler
  // changes that map before the header goes out; it is copied only then.
  const Header& sentHeader() const { return handlerHeader_.copiesBeforeChange() ? handlerHeader_ : snapshot_; }

  Header handlerHeader_;
  Header snapshot_;
  bool badLength_ = false;  // the handler's Content-Length is not a length: left out
  int status_ = 0;
  bool wroteHeader_ = false;
  bool chunking_ = false;
  std::string pending_;
  std::string_view unsent_;  // what finishNow left for finish to write
  std::int64_t written_ = 0;
  std::int64_t declaredLength_ = -1;
};

class ServerConn {
 public:
  ServerConn(std::shared_ptr<Server> server, StreamPtr stream, bool tls)
      : server_(std::move(server)), stream_(std::move(stream)), tls_(tls) {}

  Task<void> run();

  // The body interface of the current request. A client waiting for
  // 100 Continue is sent it on the first read unless `askForBody` is false.
  Task<Result<std::size_t>> readBody(std::span<std::byte> buf, bool askForBody = true);
  Task<Status> writeRaw(std::string_view data) {
    auto st = co_await stream_->write(data);
    if (!st) broken_ = true;
    co_return st;
  }
  // What the stream takes of `data` at once, which is left holding the rest:
  // the outcome once all of it is written or the write failed, else nullopt
  // (writeRaw the rest). Most replies go out so, without a coroutine.
  std::optional<Status> writeNow(std::string_view& data) {
    auto now = stream_->tryWriteNow(asio::buffer(data));
    if (!now) return std::nullopt;
    if (now->first) {
      broken_ = true;
      return Status(fail(toError(now->first)));
    }
    data.remove_prefix(std::min(now->second, data.size()));
    if (data.empty()) return Status(ok());
    return std::nullopt;
  }
  // writeNow of the parts in order as one gathered write, where the stream
  // gathers writes, so that a large body piece goes out without being
  // copied; the parts are left holding what is still to be written.
  std::optional<Status> writeNowGathered(std::string_view& first, std::span<const std::byte>& second,
                                         std::string_view& third);
  // The parts in order once writeNowGathered has left them: a stream that
  // does not gather gets them as one joined buffer.
  Task<Status> writeRaw(std::string_view first, std::span<const std::byte> second, std::string_view third);
  // Reads what is left of the body, up to the drain limit.
  Task<bool> drainBody();
  // Whether the client still waits for 100 Continue and has sent no body.
  bool bodyUnrequested() const { return continuePending_ && !wroteContinue_ && !bodyDone_ && !bodyFailed_; }

  std::shared_ptr<Server> server_;
  StreamPtr stream_;
  bool tls_;
  beast::flat_buffer buf_;
  // Where a reply's header and buffered body are put together; kept from
  // one write to the next, and small again between requests.
  std::string writeBuffer_;
  std::optional<RequestParser> parser_;
  // The body interface the last request was given, for the next one when
  // nothing else holds it any more.
  std::shared_ptr<Body> body_;
  bool bodyDone_ = false;
  bool bodyFailed_ = false;
  bool continuePending_ = false;
  bool wroteContinue_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  std::uint64_t id_ = 0;
  std::function<bool()> clientGone_;

 private:
  // Whether to let the loop run before reading the next request, from how
  // often that found the request there: after a miss the connection skips
  // 1, 2, 4 ... up to kMaxSkip chances, after a hit it yields every time.
  class YieldPacing {
   public:
    void replied() { replied_ = true; }
    bool due() {
      if (!std::exchange(replied_, false)) return false;
      if (skip_ == 0) return true;
      --skip_;
      return false;
    }
    void paid(bool hit) {
      backoff_ = hit ? 0 : std::min<unsigned>(backoff_ ? 2 * backoff_ : 1, kMaxSkip);
      skip_ = backoff_;
    }

   private:
    static constexpr unsigned kMaxSkip = 64;
    bool replied_ = false;  // a reply went out and nothing of the next request is buffered yet
    unsigned backoff_ = 0;
    unsigned skip_ = 0;
  };
  YieldPacing yield_;

  // The header from what the buffer holds: true once that decides it.
  bool parseBuffered(beast::error_code& ec);
  Task<beast::error_code> readHeader();
  Task<void> rejectRaw(int code, std::string_view detail);
  Task<void> awaitUnrequestedBody();
};

namespace {

class ConnBody : public Body {
 public:
  explicit ConnBody(ServerConn& c) : c_(&c) {}
  void attach(ServerConn& c) { c_ = &c; }
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    if (!c_) co_return fail("http: invalid Read on closed Body");
    co_return co_await c_->readBody(buf);
  }
  void detach() { c_ = nullptr; }

 private:
  ServerConn* c_;
};

}  // namespace

// The streams that read into several buffers at once (sockets and the
// wrappers around them) are also the ones that gather writes; any other is
// given one joined buffer rather than several writes (each a record of its
// own on TLS).
std::optional<Status> ServerConn::writeNowGathered(std::string_view& first, std::span<const std::byte>& second,
                                                   std::string_view& third) {
  if (!stream_->canReadScatter()) return std::nullopt;
  const asio::const_buffer bufs[] = {asio::buffer(first), asio::buffer(second.data(), second.size()), asio::buffer(third)};
  auto now = stream_->tryWriteNowGather(bufs);
  if (!now) return std::nullopt;
  if (now->first) {
    broken_ = true;
    return Status(fail(toError(now->first)));
  }
  std::size_t skip = now->second;
  auto take = [&skip](std::size_t size) {
    const std::size_t done = std::min(skip, size);
    skip -= done;
    return done;
  };
  first.remove_prefix(take(first.size()));
  second = second.subspan(take(second.size()));
  third.remove_prefix(take(third.size()));
  if (first.empty() && second.empty() && third.empty()) return Status(ok());
  return std::nullopt;
}

Task<Status> ServerConn::writeRaw(std::string_view first, std::span<const std::byte> second, std::string_view third) {
  const std::string_view parts[] = {first, {reinterpret_cast<const char*>(second.data()), second.size()}, third};
  if (!stream_->canReadScatter()) {
    std::string joined;
    joined.reserve(first.size() + second.size() + third.size());
    for (auto part : parts) joined += part;
    co_return co_await writeRaw(joined);
  }
  for (auto part : parts) {
    if (!part.empty()) QRY_CO_CHECK(co_await writeRaw(part));
  }
  co_return ok();
}

Task<Result<std::size_t>> ServerConn::readBody(std::span<std::byte> out, bool askForBody) {
  if (bodyFailed_) co_return fail("http: invalid Read on closed Body");
  if (bodyDone_) co_return fail(EofError());
  // Once hijacked, the connection's bytes belong to the new owner.
  if (hijacked_) co_return fail("http: invalid Read on closed Body");
  if (askForBody && continuePending_ && !wroteContinue_) {
    wroteContinue_ = true;
    QRY_CO_CHECK(co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  while (true) {
    if (parser_->is_done()) {
      bodyDone_ = true;
      co_return fail(EofError());
    }
    parser_->setOutput(out);
    auto [ec, n] = co_await bhttp::async_read_some(*stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = out.size() - parser_->room();
    parser_->setOutput({});
    if (ec) {
      bodyFailed_ = true;
      if (ec == bhttp::error::partial_message || ec == asio::error::eof) co_return fail(UnexpectedEofError());
      co_return fail(toError(ec));
    }
    if (parser_->is_done()) bodyDone_ = true;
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

// A client that was never sent 100 Continue may still send its body once its
// own wait ends. The connection closes after this reply, but only after that
// body has been read (up to the drain limit, within the idle time): closing
// with it unread would meet the client with a reset.
Task<void> ServerConn::awaitUnrequestedBody() {
  if (auto left = parser_->content_length_remaining(); left && *left > kMaxPostHandlerRead) co_return;
  const auto idle = server_->settings().idleTimeout;
  stream_->setReadDeadline(idle.count() ? std::chrono::steady_clock::now() + idle : kNoDeadline);
  std::byte scratch[8192];
  std::size_t total = 0;
  while (total <= kMaxPostHandlerRead) {
    auto n = co_await readBody(scratch, false);
    if (!n) break;
    total += *n;
  }
  stream_->setReadDeadline(kNoDeadline);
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
  handlerHeader_.copyBeforeChange(&snapshot_);
  if (auto cl = handlerHeader_.get("Content-Length"); !cl.empty()) {
    // Plain digits (what handlers set) are read directly; anything else as
    // strtoll reads it.
    std::int64_t v = -1;
    if (cl.size() <= 18 && std::ranges::all_of(cl, [](char c) { return c >= '0' && c <= '9'; })) {
      v = 0;
      for (char c : cl) v = v * 10 + (c - '0');
    } else {
      char* end = nullptr;
      std::string text(cl);
      const long long parsed = std::strtoll(text.c_str(), &end, 10);
      if (*end == '\0') v = parsed;
    }
    if (v >= 0) {
      declaredLength_ = v;
    } else {
      stdLog(fmt::format("http: invalid Content-Length of {}", quote(cl)));
      badLength_ = true;
    }
  }
}

// The handler's header (as of WriteHeader) is written sorted, with the fields
// the rules below drop left out; the fields the server adds itself follow in
// a fixed order: Date, Content-Length, Content-Type, Connection,
// Transfer-Encoding.
void ConnWriter::buildHeader(std::string& out, bool final, std::string_view sniff) {
  const Header& h = sentHeader();
  // The handler's fields the rules below leave out.
  bool dropType = false, dropLength = badLength_, dropEncoding = false, dropConnection = false;
  char lengthDigits[20];  // of a Content-Length the server adds
  struct {
    std::string_view date;
    std::string_view contentLength;
    std::string_view contentType, connection, transferEncoding;
  } extra;
  const bool isHead = req_.method == "HEAD"sv;
  const bool allowed = bodyAllowedForStatus(status_);
  // The fields the rules below look at, found in one pass over the map
  // rather than a lookup each.
  struct {
    std::string_view te, length, connection, upgrade, encoding;
    bool hasType = false, hasDate = false, hasConnection = false;
  } f;
  for (const auto& field : h.entries()) {
    const std::string_view key = field.key;
    auto is = [key](std::string_view name) { return key == name || equalFold(key, name); };
    switch (key.size()) {
      case 4:
        if (is("Date")) f.hasDate = true;
        break;
      case 7:
        if (is("Upgrade")) f.upgrade = field.values.front();
        break;
      case 10:
        if (is("Connection")) f.connection = field.values.front(), f.hasConnection = true;
        break;
      case 12:
        if (is("Content-Type")) f.hasType = true;
        break;
      case 14:
        if (is("Content-Length")) f.length = field.values.front();
        break;
      case 16:
        if (is("Content-Encoding")) f.encoding = field.values.front();
        break;
      case 17:
        if (is("Transfer-Encoding")) f.te = field.values.front();
        break;
    }
  }
  const std::string_view te = f.te;
  const std::string_view length = badLength_ ? std::string_view() : f.length;
  const bool hasTE = !te.empty();

  // A reply that ends within the first buffer gets its length, even zero
  // (but a HEAD reply only when the handler wrote something).
  if (final && !hasTE && allowed && length.empty() && (!isHead || !pending_.empty())) {
    declaredLength_ = static_cast<std::int64_t>(pending_.size());
    extra.contentLength =
        std::string_view(lengthDigits, std::to_chars(lengthDigits, lengthDigits + sizeof lengthDigits, pending_.size()).ptr);
  }
  if (wants10KeepAlive_ && !length.empty() && f.connection == "keep-alive") {
    closeAfterReply = false;
  }
  bool hasCL = declaredLength_ != -1;
  if (wants10KeepAlive_ && (isHead || hasCL || !allowed)) {
    if (!f.hasConnection) extra.connection = "keep-alive";
  } else if (!req_.protoAtLeast(1, 1) || wantsClose_) {
    closeAfterReply = true;
  }
  if (f.connection == "close") closeAfterReply = true;
  // A client still waiting to send its body may send it at any moment: the
  // next bytes could be that body or the next request.
  if (conn_.continuePending_ && !conn_.bodyDone_) closeAfterReply = true;

  if (allowed) {
    if (!f.hasType && f.encoding.empty() && !hasTE && !sniff.empty()) {
      extra.contentType = detectContentType(sniff);
    }
  } else {
    if (status_ == 304) dropType = true;
    dropLength = true;
    dropEncoding = true;
  }
  if (!f.hasDate) extra.date = cachedDate();
  if (hasCL && hasTE && te != "identity") {
    stdLog(fmt::format("http: WriteHeader called with both Transfer-Encoding of {} and a Content-Length of {}",
                       quote(te), declaredLength_));
    dropLength = true;
    hasCL = false;
  }
  if (isHead || !allowed) {
    dropEncoding = true;
  } else if (hasCL) {
    dropEncoding = true;
  } else if (req_.protoAtLeast(1, 1)) {
    if (hasTE && te == "identity") {
      // No length and no chunking: the end of the body is the end of the connection.
      closeAfterReply = true;
      dropEncoding = true;
    } else {
      chunking_ = true;
      extra.transferEncoding = "chunked";
      if (hasTE && te == "chunked") dropEncoding = true;
    }
  } else {
    closeAfterReply = true;
    dropEncoding = true;
  }
  if (chunking_) dropLength = true;

  const bool protocolSwitch = status_ == 101 && !f.upgrade.empty() && headerHasToken(f.connection, "upgrade");
  if (closeAfterReply && !headerHasToken(f.connection, "close") && !protocolSwitch) {
    dropConnection = true;
    if (req_.protoAtLeast(1, 1)) extra.connection = "close";
  }

  // "HTTP/1.1 200 OK": the status has three digits (writeHeader checks).
  const char code[] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                       static_cast<char>('0' + status_ % 10), ' '};
  HeadText line;
  line.add(req_.protoAtLeast(1, 1) ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  line.add(std::string_view(code, sizeof code));
  if (auto text = statusText(status_); !text.empty()) {
    line.add(text);
  } else {
    line.add("status code "sv);
    line.add(std::string_view(code, 3));
  }
  line.add("\r\n"sv);
  out += line.view();
  std::string_view dropped[4];
  std::size_t nDropped = 0;
  if (dropType) dropped[nDropped++] = "Content-Type";
  if (dropLength) dropped[nDropped++] = "Content-Length";
  if (dropEncoding) dropped[nDropped++] = "Transfer-Encoding";
  if (dropConnection) dropped[nDropped++] = "Connection";
  h.write(out, std::span<const std::string_view>(dropped, nDropped));
  HeadText tail;
  auto field = [&tail](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    tail.add(key);
    tail.add(": "sv);
    tail.add(value);
    tail.add("\r\n"sv);
  };
  field("Date"sv, extra.date);
  field("Content-Length"sv, extra.contentLength);
  field("Content-Type"sv, extra.contentType);
  field("Connection"sv, extra.connection);
  field("Transfer-Encoding"sv, extra.transferEncoding);
  tail.add("\r\n"sv);
  out += tail.view();
}

Task<Status> ConnWriter::sendPending(bool final, std::span<const std::byte> more) {
  std::string_view rest, after;
  if (auto done = sendPendingNow(final, more, rest, after)) co_return std::move(*done);
  co_return co_await sendRest(rest, more, after);
}

Task<Status> ConnWriter::sendRest(std::string_view rest, std::span<const std::byte> more, std::string_view after) {
  if (more.empty() && after.empty()) return conn_.writeRaw(rest);
  return conn_.writeRaw(rest, more, after);
}

std::optional<Status> ConnWriter::sendPendingNow(bool final, std::span<const std::byte>& more, std::string_view& rest,
                                                 std::string_view& after) {
  const std::string_view moreText(reinterpret_cast<const char*>(more.data()), more.size());
  std::string& out = conn_.writeBuffer_;
  out.clear();
  if (!headerSent) {
    // The type is told from the body's first bytes, wherever they are held.
    std::string_view sniff = pending_;
    std::string joined;
    if (pending_.empty()) {
      sniff = moreText;
    } else if (pending_.size() < kSniffBytes && !more.empty()) {
      joined = pending_;
      joined.append(moreText.substr(0, kSniffBytes - pending_.size()));
      sniff = joined;
    }
    buildHeader(out, final, sniff);
    headerSent = true;
    // What the handler changes from now on no longer matters.
    handlerHeader_.copyBeforeChange(nullptr);
    snapshot_.clear();
  }
  const bool sendBody = req_.method != "HEAD"sv && bodyAllowedForStatus(status_);
  const std::size_t bodySize = pending_.size() + more.size();
  after = {};
  if (sendBody && bodySize > 0) {
    if (chunking_) {
      char size[2 * sizeof(std::size_t)];
      out.append(size, std::to_chars(size, size + sizeof size, bodySize, 16).ptr);
      out += "\r\n";
    }
    out += pending_;
    if (chunking_) after = "\r\n";
  }
  pending_.clear();
  if (!sendBody) more = {};
  rest = out;
  if (!more.empty()) return conn_.writeNowGathered(rest, more, after);
  out += after;
  after = {};
  if (final && chunking_ && sendBody) out += "0\r\n\r\n";
  if (out.empty()) return ok();
  rest = out;
  return conn_.writeNow(rest);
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
  const std::size_t limit = headerSent ? kChunkBuffer : kBufferBeforeChunking;
  // A large piece that fills the buffer goes out from where it is, after
  // what is buffered (sendPending spelled out: a coroutine less when the
  // stream takes it at once).
  if (pending_.size() + data.size() > limit && data.size() >= kDirectWrite) {
    std::string_view rest, after;
    if (auto done = sendPendingNow(false, data, rest, after)) co_return std::move(*done);
    co_return co_await sendRest(rest, data, after);
  }
  pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (pending_.size() > limit) co_return co_await sendPending(false);
  co_return ok();
}

Task<Status> ConnWriter::flush() {
  if (hijacked) co_return fail("http: connection has been hijacked");
  if (!wroteHeader_) writeHeader(200);
  std::string_view rest;
  if (auto done = sendPendingNow(false, rest)) co_return std::move(*done);
  co_return co_await conn_.writeRaw(rest);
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
  handlerHeader_.copyBeforeChange(nullptr);
  handlerHeader_.clear();
  snapshot_.clear();
  badLength_ = false;
  pending_.clear();
  wroteHeader_ = false;
  status_ = 0;
  written_ = 0;
  declaredLength_ = -1;
  return true;
}

std::optional<Status> ConnWriter::finishNow() {
  if (hijacked) return ok();
  if (!wroteHeader_) writeHeader(200);
  if (!conn_.bodyDone_) return std::nullopt;
  std::string_view rest;
  auto st = sendPendingNow(true, rest);
  if (!st) {
    unsent_ = rest;
    return std::nullopt;
  }
  checkWrittenLength();
  return st;
}

Task<Status> ConnWriter::finish() {
  if (hijacked) co_return ok();
  if (!wroteHeader_) writeHeader(200);
  Status st;
  if (!unsent_.empty()) {
    st = co_await conn_.writeRaw(std::exchange(unsent_, {}));
  } else {
    if (!headerSent && !conn_.bodyDone_ && !(co_await conn_.drainBody())) closeAfterReply = true;
    std::string_view rest;
    if (auto now = sendPendingNow(true, rest)) {
      st = std::move(*now);
    } else {
      st = co_await conn_.writeRaw(rest);
    }
  }
  checkWrittenLength();
  if (headerSent && !conn_.bodyDone_ && !(co_await conn_.drainBody())) closeAfterReply = true;
  co_return st;
}

void ConnWriter::checkWrittenLength() {
  if (declaredLength_ >= 0 && bodyAllowedForStatus(status_) && req_.method != "HEAD"sv && written_ != declaredLength_) {
    closeAfterReply = true;
  }
}

Task<void> ServerConn::rejectRaw(int code, std::string_view detail) {
  std::string text = fmt::format("{} {}", code, statusText(code));
  if (!detail.empty()) text += ": " + std::string(detail);
  (void)co_await writeRaw(fmt::format("HTTP/1.1 {}{}{}", text, kErrorHeaders, text));
}

// The parser's header read done by hand, with the outcomes of the library's
// own (end_of_stream before any byte, partial_message when the connection
// ends inside the header): a header that has arrived whole is parsed without
// a trip through the loop (or a coroutine: parseBuffered alone), and a
// missing part is read as the stream allows (readHeader, once parseBuffered
// has taken what the buffer holds).
bool ServerConn::parseBuffered(beast::error_code& ec) {
  auto& p = *parser_;
  while (buf_.size() > 0) {
    const std::size_t n = p.put(buf_.data(), ec);
    buf_.consume(n);
    if (ec && ec == bhttp::error::need_more) break;
    if (ec || p.is_header_done()) return true;
    if (n == 0) break;
  }
  ec = {};
  return false;
}

Task<beast::error_code> ServerConn::readHeader() {
  auto& p = *parser_;
  for (;;) {
    // As the library sizes its reads: what the buffer holds spare, at least
    // 512 and at most 64 KiB.
    const std::size_t want = std::min<std::size_t>(std::max<std::size_t>(512, buf_.capacity() - buf_.size()), 65536);
    auto space = buf_.prepare(want);
    auto got = co_await stream_->read(std::span(static_cast<std::byte*>(space.data()), space.size()));
    if (!got) {
      if (!got.error().is(ErrorKind::eof)) co_return toErrorCode(got.error());
      beast::error_code ec = bhttp::error::end_of_stream;
      if (p.got_some()) p.put_eof(ec);
      co_return ec;
    }
    buf_.commit(*got);
    beast::error_code ec;
    if (parseBuffered(ec)) co_return ec;
  }
}

// Every request of the connection is served in this one coroutine: a call
// per request would allocate a frame (large, holding the request and its
// writer) for each.
Task<void> ServerConn::run() {
  for (;;) {
    const auto& settings = server_->settings();
    if (buf_.capacity() > kReadBuffer) buf_.shrink_to_fit();
    if (writeBuffer_.capacity() > kReadBuffer) writeBuffer_ = std::string();
    // Wait for the first byte of the next request under the idle limit, then
    // for the whole header under the header limit.
    if (buf_.size() == 0) {
      stream_->setReadDeadline(settings.idleTimeout.count() ? std::chrono::steady_clock::now() + settings.idleTimeout : kNoDeadline);
      auto space = buf_.prepare(kReadBuffer);
      std::optional<Stream::IoOutcome> got;
      // The client sends its next request only once it has our reply: read
      // at once, and the socket is empty. Under load, by the time the loop
      // has served the other ready connections the request is usually there,
      // and read then it costs no failed read and no wait for readiness.
      // Where that seldom pays (one busy client, or a stream that cannot
      // answer at once), the connection yields ever more rarely.
      if (yield_.due()) {
        // Deferred rather than posted: queued behind what is ready all the
        // same, without the queue's lock and the wake-up a post takes.
        co_await asio::defer(stream_->get_executor(), asio::use_awaitable);
        got = stream_->tryReadAgain(asio::buffer(space));
        yield_.paid(got.has_value());
      }
      if (!got) {
        auto [ec, n] = co_await stream_->async_read_some(space, asio::as_tuple(asio::use_awaitable));
        got.emplace(ec, n);
      }
      if (got->first) break;
      buf_.commit(got->second);
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.maxHeaderBytes + 4096, UINT32_MAX)));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    // A header that has arrived whole needs no time limit for the rest of it.
    if (!parseBuffered(ec)) {
      stream_->setReadDeadline(settings.readHeaderTimeout.count() ? std::chrono::steady_clock::now() + settings.readHeaderTimeout
                                                                   : kNoDeadline);
      ec = co_await readHeader();
    }
    stream_->setReadDeadline(kNoDeadline);
    auto& p = *parser_;
    // A header that did not parse ends the connection, some with an answer
    // (the checks are made only then: each comparison of an error code costs
    // a call through its category).
    if (ec || p.unsupportedTransferEncoding) {
      if (ec == bhttp::error::header_limit) {
        co_await rejectRaw(431, "");
        break;
      }
      if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        break;
      }
      // Refused codings, or a second Transfer-Encoding field (which the parser
      // stops at before we see it).
      if (p.unsupportedTransferEncoding ||
          (ec == bhttp::error::bad_transfer_encoding && p.version >= 11 && p.transferEncodings > 0 && !p.sawContentLength)) {
        (void)co_await writeRaw(fmt::format("HTTP/1.1 501 {}{}Unsupported transfer encoding", statusText(501), kErrorHeaders));
        break;
      }
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
          co_await rejectRaw(400, "");
        }
        break;
      }
    }

    Request r;
    r.method = std::move(p.method);
    r.requestUri = std::move(p.target);
    r.protoMajor = p.version / 10;
    r.protoMinor = p.version % 10;
    // (A request's proto is "HTTP/1.1" until told otherwise.)
    if (p.version == 10) {
      r.proto = "HTTP/1.0"sv;
    } else if (p.version != 11) {
      r.proto = fmt::format("HTTP/{}.{}", r.protoMajor, r.protoMinor);
    }
    r.header = std::move(p.header);
    const bool authority = r.method == "CONNECT"sv && !r.requestUri.starts_with('/');
    // The target is parsed into the request's own URL (rather than moved there).
    Status parsed = ok();
    if (!authority) {
      parsed = parseRequestUri(r.requestUri, r.url);
    } else if (auto u = parseUrl("http://" + r.requestUri)) {
      r.url = std::move(*u);
    } else {
      parsed = fail(u.error());
    }
    if (!parsed || p.hostFields > 1) {
      co_await rejectRaw(400, "");
      break;
    }
    if (r.protoAtLeast(1, 1) && p.hostFields == 0 && r.method != "CONNECT"sv) {
      co_await rejectRaw(400, "missing required Host header");
      break;
    }
    if (p.hostFields == 1 && !validHostHeader(p.host)) {
      co_await rejectRaw(400, "malformed Host header");
      break;
    }
    if (authority) {
      r.url.scheme.clear();
      r.url.path.clear();
    }
    // An absolute target names the host; the Host header is used otherwise.
    r.host = !r.url.host.empty() ? r.url.host : std::move(p.host);
    r.header.del("Transfer-Encoding");
    if (p.chunked()) {
      r.transferEncoding = {"chunked"};
      r.contentLength = -1;
    } else {
      r.contentLength = p.content_length() ? static_cast<std::int64_t>(*p.content_length()) : 0;
    }
    r.close = !p.keep_alive();
    r.remoteAddr = stream_->remoteAddress();
    r.tls = tls_;
    if (!clientGone_) clientGone_ = ClientGone{stream_};
    r.clientGone = std::move(clientGone_);

    bodyDone_ = p.is_done();
    bodyFailed_ = false;
    wroteContinue_ = false;
    continuePending_ = false;
    std::shared_ptr<ConnBody> body;
    if (body_ && body_.use_count() == 1) {
      body = std::static_pointer_cast<ConnBody>(body_);
      body->attach(*this);
    } else {
      body = std::make_shared<ConnBody>(*this);
      body_ = body;
    }
    r.body = body;
    ConnWriter w(*this, r);

    if (const auto expect = r.header.get("Expect"); expect.empty()) {
      // Nothing expected.
    } else if (headerHasToken(expect, "100-continue")) {
      continuePending_ = r.protoAtLeast(1, 1) && !bodyDone_;
    } else {
      w.header().set("Connection", "close");
      w.writeHeader(417);
      (void)co_await w.finish();
      body->detach();
      break;
    }

    Status st;
    try {
      st = co_await server_->handler()->serveHttp(w, r);
    } catch (const std::exception& e) {
      st = fail(Error(e.what()));
    } catch (...) {
      st = fail("unknown failure");
    }
    body->detach();
    // The check is made once per connection and lent to each request.
    if (r.clientGone.target<ClientGone>()) clientGone_ = std::move(r.clientGone);
    if (w.hijacked) co_return;
    if (!st) {
      stdLog(fmt::format("http: handler failed serving {}: {}", r.remoteAddr, st.error().message()));
      if (w.resetForFailure()) {
        (void)co_await error(w, statusText(500), 500);
      } else {
        // The reply is already on its way: cut it off so the client sees the failure.
        break;
      }
    }
    std::optional<Status> fin = w.finishNow();
    if (!fin) fin = co_await w.finish();
    if (!*fin || broken_) break;
    if (bodyUnrequested()) co_await awaitUnrequestedBody();
    if (w.closeAfterReply || server_->closed()) break;
    yield_.replied();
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

void Server::untrack(std::uint64_t id) {
  conns_.erase(id);
  readers_.erase(id);
}

std::size_t Server::readBufferBytes() const {
  std::size_t total = 0;
  for (const auto& [id, conn] : readers_) total += conn->buf_.capacity();
  return total;
}

Task<void> Server::serveConn(StreamPtr stream, bool tls) {
  auto self = shared_from_this();
  if (closed_) {
    (void)stream->close();
    co_return;
  }
  ServerConn conn(self, stream, tls);
  conn.id_ = track(stream);
  readers_.emplace(conn.id_, &conn);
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
    if (settings_.maxConnections && accepted_ >= settings_.maxConnections) {
      (void)(*s)->close();
      continue;
    }
    ++accepted_;
    auto ended = [self] { --self->accepted_; };
    if (handshake) {
      spawn(ex_, serveTlsConn(std::move(*s), handshake), "https connection", ended);
    } else {
      spawn(ex_, serveConn(std::move(*s), tls), "http connection", ended);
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
