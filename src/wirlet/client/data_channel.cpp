/*
 * Builds the data-channel request as text and runs the exchange on a raw stream, because the same
 * connection goes on as a frame stream after the reply. The reply is gathered up to its empty
 * line, and only then is the status line judged. Each failure path of the exchange closes the
 * connection before it returns the error.
 */
#include "wirlet/client/data_channel.h"

#include <array>
#include <charconv>

#include "platform/prefixed.h"
#include "platform/quote.h"

namespace qrytide::wirlet::client {

using platform::Error;
using platform::Result;
using platform::StreamPtr;
using platform::Task;

const Error& ErrDataConnRefused() {
  static const Error e = Error::sentinel("could not establish data connection for pool");
  return e;
}

std::string dataChannelRequest(std::string_view host, std::string_view target, std::string_view cookie) {
  std::string r;
  r.reserve(160 + host.size() + target.size() + cookie.size());
  r.append("GET ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  r.append("Accept: application/json\r\n");
  r.append("Content-Type: application/json\r\n");
  if (!cookie.empty()) r.append("Cookie: ").append(cookie).append("\r\n");
  r.append("\r\n");
  return r;
}

namespace {

// The end of the header block (past its empty line), or npos. Bare LF line
// ends are accepted as well as CRLF.
std::size_t headEnd(std::string_view data) {
  // Looks at what follows each LF. In "HTTP/1.1 200 OK\r\n\r\nXY" the first LF is at 16, CR and LF
  // follow at 17 and 18, so the result is 19, the index of "X".
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    std::size_t next = i + 1;
    if (next < data.size() && data[next] == '\n') return next + 1;
    if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

// The status code of "HTTP/1.x NNN reason".
Result<int> statusCode(std::string_view line) {
  // Without this a reply that has no reason phrase, "HTTP/1.1 200\r", would give the
  // four-character code "200\r" and be refused.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return platform::fail("malformed HTTP response " + platform::quote(line));
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  if (!proto.starts_with("HTTP/")) return platform::fail("malformed HTTP version " + platform::quote(proto));
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (code.size() != 3 || ec != std::errc() || end != code.data() + code.size())
    return platform::fail("malformed HTTP status code " + platform::quote(code));
  return status;
}

}  // namespace

Task<Result<StreamPtr>> requestDataChannel(StreamPtr conn, std::string request) {
  auto written = co_await conn->write(request);
  if (!written) {
    conn->close();
    co_return platform::fail(written.error());
  }
  std::string data;
  std::array<std::byte, kReplyReadBuffer> buf;
  std::size_t end = std::string::npos;
  while (true) {
    auto n = co_await conn->read(buf);
    if (!n) {
      conn->close();
      // A reply cut short is an unexpected end, as a response reader reports it.
      if (n.error().is(platform::EofError())) co_return platform::fail(platform::UnexpectedEofError());
      co_return platform::fail(n.error());
    }
    // The empty line may be split between two reads, so the last three bytes are scanned again.
    // With 100 bytes held that end in "\n\r", the scan starts at 97; a new "\n" gives e = 4 and
    // end = 101.
    std::size_t scanFrom = data.size() < 3 ? 0 : data.size() - 3;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (auto e = headEnd(std::string_view(data).substr(scanFrom)); e != std::string::npos) {
      end = scanFrom + e;
      break;
    }
    // Tested only while the empty line is still missing, so frame bytes that arrive together with
    // the end of the head do not count against the limit.
    if (data.size() > kMaxReplyHead) {
      conn->close();
      co_return platform::fail("data channel reply header exceeds " + std::to_string(kMaxReplyHead) + " bytes");
    }
  }
  auto status = statusCode(std::string_view(data).substr(0, data.find('\n')));
  if (!status) {
    conn->close();
    co_return platform::fail(status.error());
  }
  if (*status != 200) {
    conn->close();
    co_return platform::fail(ErrDataConnRefused());
  }
  // Drops the head and keeps the bytes read past it, which the frame protocol must see first.
  data.erase(0, end);
  co_return platform::withPrefix(std::move(conn), std::move(data));
}

}  // namespace qrytide::wirlet::client
