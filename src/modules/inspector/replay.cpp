// The raw views of a capture's files and the replay of a captured request
// into its rule's server.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <vector>

#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/http/wire.h"
#include "platform/pipe.h"
#include "platform/tls.h"

namespace qrytide::inspector {

namespace {

constexpr std::size_t kCopyChunk = 64 << 10;
// The port of a rule's TLS-terminating flow: its server speaks TLS only.
constexpr std::string_view kTlsPort = "443";

// The whole file to the writer, read on workers chunk by chunk.
Task<Status> copyFile(const std::string& path, http::ResponseWriter& w) {
  auto open = [path] { return CaptureFile::openRead(path); };
  QRY_CO_TRY(auto opened, co_await platform::offload(std::move(open)));
  auto file = std::make_shared<CaptureFile>(std::move(opened));
  for (;;) {
    auto read = [file]() -> Result<std::string> {
      std::string buf(kCopyChunk, '\0');
      auto n = file->read(buf);
      if (!n) return platform::fail(n.error());
      buf.resize(*n);
      return buf;
    };
    auto chunk = co_await platform::offload(std::move(read));
    if (!chunk) {
      if (chunk.error().is(platform::ErrorKind::eof)) co_return platform::ok();
      co_return platform::fail(chunk.error());
    }
    QRY_CO_CHECK(co_await w.write(*chunk));
  }
}

// Protocol, host and port of a tuple "tcp:<host>:<port>".
struct TupleParts {
  std::string host;
  std::string port;
};
TupleParts splitTuple(std::string_view tuple) {
  auto first = tuple.find(':');
  auto last = tuple.rfind(':');
  if (first == std::string_view::npos || first == last) return {};
  return {std::string(tuple.substr(first + 1, last - first - 1)), std::string(tuple.substr(last + 1))};
}

// Writes the request on a task of its own, so that a server answering before
// it has read the whole body cannot stall the exchange. A failed write shows
// as a failed read of the answer.
Task<void> sendRequest(std::shared_ptr<http::Request> r, platform::StreamPtr conn) {
  const http::WireSink sink = [conn](std::string_view b) { return conn->write(b); };
  (void)co_await http::writeRequest(*r, sink);
}

}  // namespace

Task<Status> HttpRequest::Copy(http::ResponseWriter& w) const { co_return co_await copyFile(RequestFilename, w); }

Task<Status> HttpResponse::Copy(http::ResponseWriter& w) const { co_return co_await copyFile(ResponseFilename, w); }

Task<Result<HttpResponse>> Replay(std::shared_ptr<HttpRequest> r) {
  if (!r) co_return platform::fail("inspector: no such request");
  QRY_CO_TRY(auto clone, co_await r->Clone());
  auto listener = r->listener.lock();
  if (!listener) co_return platform::fail("inspector: the request's rule is gone");
  auto ex = co_await boost::asio::this_coro::executor;
  auto ends = platform::makePipe(ex);
  platform::StreamPtr a = ends.first;
  if (auto st = co_await listener->acceptClient(std::move(ends.second)); !st) {
    (void)a->close();
    co_return platform::fail(platform::Error::wrap("inspector: the request's rule is gone", st.error()));
  }
  platform::StreamPtr conn = a;
  const auto tuple = splitTuple(r->Tuple);
  if (tuple.port == kTlsPort) {
    // The rule's own server: its certificate need not be trusted here.
    platform::TlsClientConfig config;
    config.serverName = tuple.host;
    config.alpn.push_back("http/1.1");
    config.insecure = true;
    auto tls = co_await platform::tlsClient(a, std::move(config));
    if (!tls) co_return platform::fail(tls.error());
    conn = *tls;
  }
  platform::spawn(ex, sendRequest(clone, conn), "inspector replay");
  auto closeConn = [&conn, &a] {
    (void)conn->close();
    (void)a->close();
  };

  auto reply = co_await http::ResponseReader::read(http::streamSource(conn), clone->method == "HEAD");
  if (!reply) {
    closeConn();
    co_return platform::fail(reply.error());
  }
  auto& answer = **reply;
  HttpResponse response;
  response.ID = NewUID();
  response.Tuple = r->Tuple;
  response.Created = platform::Time::now();
  response.ContentType = std::string(answer.header().get("Content-Type"));
  response.StatusCode = answer.status();
  auto file = CaptureFile::createStamped(folders().response, flatTuple(r->Tuple), ".response-replay");
  if (!file) {
    closeConn();
    co_return platform::fail(file.error());
  }
  response.ResponseFilename = file->path();
  Status st = file->write(answer.rawHead());
  while (st) {
    auto bytes = co_await answer.readRaw();
    if (!bytes) {
      if (!bytes.error().is(platform::ErrorKind::eof)) st = platform::fail(bytes.error());
      break;
    }
    st = file->write(*bytes);
  }
  if (!st) {
    (void)file->close();
    closeConn();
    co_return platform::fail(st.error());
  }
  {
    auto lock = co_await storeMutex().lock();
    r->StatusCode = response.StatusCode;
    r->Responses.push_back(response.ResponseFilename);
    r->responses.push_back(response);
  }
  (void)file->close();
  closeConn();
  co_return response;
}

}  // namespace qrytide::inspector
