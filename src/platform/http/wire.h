// HTTP/1.1 messages in wire form outside the server: a request written as a
// client sends it, a request read back from stored bytes, and a response read
// from a connection with the bytes it arrived as.
//
//   co_await writeRequest(r, [&](std::string_view b) { return conn->write(b); });
//   auto clone = co_await readRequest(fileSource);        // body reads on from the source
//   auto reply = co_await ResponseReader::read(streamSource(conn), r.method == "HEAD");
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace qrytide::platform::http {

// Where written bytes go.
using WireSink = std::function<Task<Status>(std::string_view)>;
// Where read bytes come from: at least one byte per read, EofError at the end.
using WireSource = std::function<Task<Result<std::size_t>>(std::span<std::byte>)>;

// Reads from the stream.
WireSource streamSource(StreamPtr stream);

// The read buffer of the readers; a longer header grows it up to the header limit.
inline constexpr std::size_t kWireReadBuffer = 4096;
// Request line or status line and header fields together, at most.
inline constexpr std::size_t kWireHeaderLimit = 1 << 20;

// Writes the request as a client sends it: "<method> <path?query> HTTP/1.1",
// Host, User-Agent when set, the framing (Content-Length, or
// "Transfer-Encoding: chunked" when the length is unknown), the other header
// fields sorted by key, a blank line and the body, read to its end and
// chunked when its length is unknown. A body shorter or longer than its
// Content-Length fails.
Task<Status> writeRequest(Request& r, const WireSink& out);

// Reads one request through a read buffer of `bufferSize` bytes. The
// request's body reads the rest of the message from the source, which it
// keeps (and so owns) until the request is gone.
Task<Result<std::shared_ptr<Request>>> readRequest(WireSource source, std::size_t bufferSize = kWireReadBuffer);

// One response read from a source. Interim answers (1xx other than 101) are
// skipped; the answer's own bytes are kept exactly as they arrived.
class ResponseReader {
 public:
  // Reads up to the end of the answer's header. `toHead`: the answer belongs
  // to a HEAD request, so it has no body whatever its header says.
  static Task<Result<std::unique_ptr<ResponseReader>>> read(WireSource source, bool toHead,
                                                            std::size_t bufferSize = kWireReadBuffer);
  ~ResponseReader();

  int status() const;
  const std::string& reason() const;
  int protoMajor() const;
  int protoMinor() const;
  const Header& header() const;

  // The status line and header as they arrived, blank line included.
  const std::string& rawHead() const;
  // The next bytes of the body as they arrived (chunk framing included), or
  // EofError once the answer is complete; an answer cut short fails with
  // UnexpectedEofError().
  Task<Result<std::string>> readRaw();

  struct Impl;

 private:
  explicit ResponseReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrytide::platform::http
