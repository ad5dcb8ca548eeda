/*
 * Writes HTTP/1.1 requests and reads requests and responses, pulling bytes from a source on
 * demand. WireReader buffers source bytes and feeds them to WireParser, whose callbacks collect
 * the head fields and the decoded body. readRequest parses just the head and hands the reader on
 * to the request's body, which continues from there. ResponseReader also records the bytes the
 * parser consumed, so that it can return the answer undecoded; its head must be read before its
 * body.
 */
#include "platform/http/wire.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace qrytide::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Body bytes read from a request body per write while it is copied out.
constexpr std::size_t kCopyChunk = 32 << 10;

// The head of one message and the decoded body bytes not yet handed out.
template <bool isRequest>
class WireParser : public bhttp::basic_parser<isRequest> {
 public:
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  int version = 11;
  Header header;                   // requests: without Host
  std::vector<std::string> hosts;  // requests: the Host fields
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method = std::string(m);
    target = std::string(t);
    version = v;
  }
  void on_response_impl(int code, beast::string_view r, int v, beast::error_code&) override {
    status = code;
    reason = std::string(r);
    version = v;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
    // Host is kept apart from the other fields, because readRequest weighs it against the host in
    // the target.
    if (isRequest && f == bhttp::field::host) {
      hosts.emplace_back(value);
      return;
    }
    header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  // Beast passes chunk contents without their framing, so body holds decoded bytes for both kinds
  // of message. Returning the full size tells Beast that everything was taken.
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Feeds a parser from a source through a buffer that grows only for a long
// header. `raw`, when set, receives every byte the parser has taken.
template <bool isRequest>
class WireReader {
 public:
  WireReader(WireSource source, std::size_t bufferSize, bool skipBody = false)
      : source_(std::move(source)), buf_(std::max<std::size_t>(bufferSize, 64)), skipBody_(skipBody) {
    restart();
  }

  WireParser<isRequest>& parser() { return *parser_; }
  std::string* raw = nullptr;

  // A fresh parser for the next message; buffered bytes stay.
  void restart() {
    // A Beast parser handles a single message, so each one gets a new parser. start_, end_ and
    // eof_ are left alone, as the next message may already be buffered.
    parser_.emplace();
    needMore_ = false;
    parser_->header_limit(static_cast<std::uint32_t>(kWireHeaderLimit));
    // Beast's default limit would refuse large bodies; here the body is streamed and needs no cap.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Lets one put() run on from the header into the body, so body bytes can be waiting as soon as
    // readHead returns.
    parser_->eager(true);
    // Ends the message at the blank line. A HEAD answer may carry a Content-Length, and the parser
    // would otherwise wait for a body that does not come.
    if (skipBody_) parser_->skip(true);
  }

  Task<Status> readHead() {
    while (!parser_->is_header_done()) QRY_CO_CHECK(co_await feed());
    co_return ok();
  }

  // Decoded body bytes, or EofError at the end of the message.
  Task<Result<std::size_t>> readBody(std::span<std::byte> out) {
    while (parser_->body.empty() && !parser_->is_done()) QRY_CO_CHECK(co_await feed());
    auto& body = parser_->body;
    // The loop above leaves body empty only when the message is done. With 25 decoded bytes and a
    // 10-byte out, calls return 10, 10 and 5 before the next feed or EofError.
    if (body.empty()) co_return fail(EofError());
    std::size_t n = std::min(out.size(), body.size());
    std::memcpy(out.data(), body.data(), n);
    body.erase(0, n);
    co_return n;
  }

  // Parses what is buffered, reading more when the parser needs it; returns
  // once the parser has taken some bytes or the message has ended. Once the
  // parser has asked for more, it is given the buffered bytes again only
  // with new ones behind them: it keeps where it stopped scanning them.
  Task<Status> feed() {
    for (;;) {
      // Buffered bytes come before the source, so a message that is already here is parsed without
      // a read that might wait.
      if (start_ < end_ && !needMore_) {
        beast::error_code ec;
        std::size_t n = parser_->put(asio::buffer(buf_.data() + start_, end_ - start_), ec);
        if (raw) raw->append(buf_.data() + start_, n);
        start_ += n;
        // need_more is a request for input and not a failure; it sends the loop on to the source
        // unless some bytes were taken.
        needMore_ = ec == bhttp::error::need_more;
        if (ec && !needMore_) co_return fail(parseError(ec));
        if (n > 0 || parser_->is_done()) co_return ok();
      }
      // A source that failed is not read again: later calls get the same error.
      if (failed_) co_return fail(*failed_);
      if (eof_) co_return finishAtEof();
      makeRoom();
      auto got = co_await source_(std::span(reinterpret_cast<std::byte*>(buf_.data() + end_), buf_.size() - end_));
      if (!got) {
        if (!got.error().is(ErrorKind::eof)) {
          failed_ = got.error();
          co_return fail(got.error());
        }
        eof_ = true;
        continue;
      }
      end_ += *got;
      needMore_ = false;
    }
  }

 private:
  Status finishAtEof() {
    // Not one byte of this message was parsed, so this is a plain end and not a cut message.
    // Callers that expect a message turn it into UnexpectedEofError.
    if (!parser_->got_some()) return fail(EofError());
    beast::error_code ec;
    // The end of input completes a response body that has neither length nor chunking; for a
    // header, counted body or chunked body still unfinished it is an error.
    parser_->put_eof(ec);
    if (ec) return fail(UnexpectedEofError());
    return ok();
  }

  // Moves unparsed bytes to the front, and grows a full buffer: the parser
  // needs a whole header in one piece.
  void makeRoom() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Still full after the move means that all of it is unparsed. 4096 doubles to 8192 and so on;
    // the 4096 above the header limit leave room for the parser to see an overlong header and
    // refuse it.
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kWireHeaderLimit + 4096));
  }

  static Error parseError(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return Error("http: message header too large");
    return Error(fmt::format("http: malformed HTTP {}: {}", isRequest ? "request" : "response", ec.message()));
  }

  WireSource source_;
  std::vector<char> buf_;
  // Bytes in [start_, end_) have been read but not parsed; start_ <= end_ <= buf_.size() holds
  // throughout.
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool needMore_ = false;  // the parser wants bytes past end_
  std::optional<Error> failed_;
  bool skipBody_;
  std::optional<WireParser<isRequest>> parser_;
};

// Owns the reader, and through it the source and any body bytes parsed along with the head, so the
// body can be read after readRequest has returned.
class ReaderBody : public Body {
 public:
  explicit ReaderBody(std::unique_ptr<WireReader<true>> reader) : reader_(std::move(reader)) {}
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override { co_return co_await reader_->readBody(buf); }

 private:
  std::unique_ptr<WireReader<true>> reader_;
};

// Methods that normally carry a body state an empty one as "Content-Length: 0"; a GET of length 0
// sends no framing field.
bool sendsZeroLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

WireSource streamSource(StreamPtr stream) {
  // The function holds the StreamPtr, which keeps the stream alive as long as the source.
  return [stream = std::move(stream)](std::span<std::byte> buf) { return stream->read(buf); };
}

Task<Status> writeRequest(Request& r, const WireSink& out) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", r.method.empty() ? "GET" : r.method, r.url.requestUri());
  head += fmt::format("Host: {}\r\n", r.host.empty() ? r.url.host : r.host);
  if (auto ua = r.header.values("User-Agent"); !ua.empty()) head += fmt::format("User-Agent: {}\r\n", ua.front());
  const bool chunked = r.contentLength < 0;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.contentLength > 0 || sendsZeroLength(r.method)) {
    head += fmt::format("Content-Length: {}\r\n", r.contentLength);
  }
  // The first four are left out because the lines above decide them; Trailer is left out because
  // no trailer fields are sent after the last chunk.
  r.header.write(head, {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  head += "\r\n";
  QRY_CO_CHECK(co_await out(head));
  if (r.contentLength == 0 || !r.body) {
    if (r.contentLength > 0) co_return fail(fmt::format("http: ContentLength={} with Body length 0", r.contentLength));
    co_return ok();
  }
  std::vector<std::byte> buf(kCopyChunk);
  std::int64_t total = 0;
  for (;;) {
    auto n = co_await r.body->read(buf);
    if (!n) {
      if (!n.error().is(ErrorKind::eof)) co_return fail(n.error());
      break;
    }
    std::string_view piece(reinterpret_cast<const char*>(buf.data()), *n);
    // Never sends more than was announced. With a length of 10 and reads of 8 and 5, the second
    // piece is cut to 2.
    if (!chunked && total + static_cast<std::int64_t>(piece.size()) > r.contentLength) {
      piece = piece.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(r.contentLength - total, 0)));
    }
    // Counts what was read, not what was sent: 13 in that example, so the check after the loop
    // fails and names the real length.
    total += static_cast<std::int64_t>(*n);
    // A chunk of size 0 would end a chunked body early.
    if (piece.empty()) continue;
    if (chunked) {
      // Chunk sizes are hexadecimal: a full 32768-byte piece is announced as "8000".
      QRY_CO_CHECK(co_await out(fmt::format("{:x}\r\n", piece.size())));
      QRY_CO_CHECK(co_await out(piece));
      QRY_CO_CHECK(co_await out("\r\n"));
    } else {
      QRY_CO_CHECK(co_await out(piece));
    }
  }
  if (chunked) co_return co_await out("0\r\n\r\n");
  if (total != r.contentLength) {
    co_return fail(fmt::format("http: ContentLength={} with Body length {}", r.contentLength, total));
  }
  co_return ok();
}

Task<Result<std::shared_ptr<Request>>> readRequest(WireSource source, std::size_t bufferSize) {
  auto reader = std::make_unique<WireReader<true>>(std::move(source), bufferSize);
  if (auto st = co_await reader->readHead(); !st) {
    // The caller asked for a request, so a source without one counts as cut short.
    if (st.error().is(ErrorKind::eof)) co_return fail(UnexpectedEofError());
    co_return fail(st.error());
  }
  // Refers into the reader on the heap, so it stays valid until the reader goes to the body.
  // p.body must stay in place: it may hold the first body bytes.
  auto& p = reader->parser();
  auto r = std::make_shared<Request>();
  r->method = std::move(p.method);
  r->requestUri = std::move(p.target);
  QRY_CO_TRY(r->url, parseRequestUri(r->requestUri));
  r->protoMajor = p.version / 10;
  r->protoMinor = p.version % 10;
  r->proto = fmt::format("HTTP/{}.{}", r->protoMajor, r->protoMinor);
  r->header = std::move(p.header);
  r->header.del("Transfer-Encoding");
  // A host in an absolute target wins over the Host field.
  r->host = !r->url.host.empty() ? r->url.host : p.hosts.empty() ? std::string() : p.hosts.front();
  if (p.chunked()) {
    r->transferEncoding = {"chunked"};
    r->contentLength = -1;
  } else {
    // A request with neither chunking nor Content-Length has no body, hence 0 and not -1.
    r->contentLength = p.content_length() ? static_cast<std::int64_t>(*p.content_length()) : 0;
  }
  r->close = !p.keep_alive();
  r->body = std::make_shared<ReaderBody>(std::move(reader));
  co_return r;
}

struct ResponseReader::Impl {
  Impl(WireSource source, bool toHead, std::size_t bufferSize) : reader(std::move(source), bufferSize, toHead) {
    // The reader points at this object's own raw, so an Impl must not move; it is created on the
    // heap and passed on by pointer.
    reader.raw = &raw;
  }
  WireReader<false> reader;
  std::string raw;
  std::string head;
};

ResponseReader::ResponseReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseReader::~ResponseReader() = default;

Task<Result<std::unique_ptr<ResponseReader>>> ResponseReader::read(WireSource source, bool toHead,
                                                                   std::size_t bufferSize) {
  auto impl = std::make_unique<Impl>(std::move(source), toHead, bufferSize);
  for (;;) {
    if (auto st = co_await impl->reader.readHead(); !st) {
      if (st.error().is(ErrorKind::eof)) co_return fail(UnexpectedEofError());
      co_return fail(st.error());
    }
    int status = impl->reader.parser().status;
    // 101 is final although it is 1xx: the connection changes protocol after it and no other
    // answer follows.
    if (status >= 200 || status == 101 || status < 100) break;
    // An interim answer ("100 Continue"): the real one follows.
    impl->raw.clear();
    // Bytes of the real answer that arrived with the interim one stay buffered for the new parser.
    impl->reader.restart();
  }
  // The parser may have taken body bytes along with the header.
  auto end = impl->raw.find("\r\n\r\n");
  // For "HTTP/1.1 200 OK\r\n\r\nabc" end is 15 and headSize 19, which leaves "abc" in raw for
  // readRaw.
  std::size_t headSize = end == std::string::npos ? impl->raw.size() : end + 4;
  impl->head = impl->raw.substr(0, headSize);
  impl->raw.erase(0, headSize);
  co_return std::unique_ptr<ResponseReader>(new ResponseReader(std::move(impl)));
}

int ResponseReader::status() const { return impl_->reader.parser().status; }
const std::string& ResponseReader::reason() const { return impl_->reader.parser().reason; }
int ResponseReader::protoMajor() const { return impl_->reader.parser().version / 10; }
int ResponseReader::protoMinor() const { return impl_->reader.parser().version % 10; }
const Header& ResponseReader::header() const { return impl_->reader.parser().header; }
const std::string& ResponseReader::rawHead() const { return impl_->head; }

Task<Result<std::string>> ResponseReader::readRaw() {
  auto& reader = impl_->reader;
  while (impl_->raw.empty() && !reader.parser().is_done()) QRY_CO_CHECK(co_await reader.feed());
  // feed() decodes into body as well; without this the whole answer would pile up there.
  reader.parser().body.clear();  // the decoded copy is not needed
  if (impl_->raw.empty()) co_return fail(EofError());
  // Leaves raw empty, so each byte is handed out once and the next call feeds again.
  co_return std::exchange(impl_->raw, std::string());
}

}  // namespace qrytide::platform::http
