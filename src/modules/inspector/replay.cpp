// The raw views of a capture's files and the replay of a captured request
// into its rule's server.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <vector>

#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/http/wire.h"
#include "platform/pipe.h"
#include "platform/deadline.h"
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

// Closes the replay's connection once the deadline passes; extend() moves
// the deadline on before each step.
class Watchdog {
 public:
  Watchdog(platform::StreamPtr conn, platform::Clock& clock, platform::Deadline due)
      : conn_(std::move(conn)), clock_(clock), due_(due) {}
  void extend(platform::Clock::duration d) { due_ = clock_.after(d); }
  void stop() { stop_.cancel(); }
  bool fired() const { return fired_; }

  static Task<void> run(std::shared_ptr<Watchdog> self) {
    auto token = self->stop_.token();
    while (co_await self->clock_.sleepUntil(self->due_, token)) {
      if (self->clock_.now() < self->due_) continue;
      self->fired_ = true;
      (void)self->conn_->close();
      co_return;
    }
  }

 private:
  platform::StreamPtr conn_;
  platform::Clock& clock_;
  platform::Deadline due_;
  platform::CancelSource stop_;
  bool fired_ = false;
};

}  // namespace

Task<Status> HttpRequest::Copy(http::ResponseWriter& w) const { co_return co_await copyFile(RequestFilename, w); }

Task<Status> HttpResponse::Copy(http::ResponseWriter& w) const { co_return co_await copyFile(ResponseFilename, w); }

Task<Result<HttpResponse>> Replay(std::shared_ptr<HttpRequest> r) {
  if (!r) co_return platform::fail("inspector: no such request");
  QRY_CO_TRY(auto clone, co_await r->Clone());
  auto listener = r->listener.lock();
  if (!listener) co_return platform::fail("inspector: the request's rule is gone");
  const auto& limits = settings();
  auto ex = co_await boost::asio::this_coro::executor;
  auto ends = platform::makePipe(ex);
  platform::StreamPtr a = ends.first;
  auto accepted = co_await platform::withDeadline(listener->acceptClient(std::move(ends.second)),
                                                  limits.clock->after(limits.replayHandshake), *limits.clock);
  if (!accepted) {
    (void)a->close();
    if (accepted.error().is(platform::ErrorKind::timeout)) {
      co_return platform::fail(platform::Error::wrap("inspector: the request's rule did not take the replay",
                                                     accepted.error()));
    }
    co_return platform::fail(platform::Error::wrap("inspector: the request's rule is gone", accepted.error()));
  }
  // From here on the watchdog closes the pipe when a step overruns: that
  // wakes whatever waits on it.
  auto watchdog = std::make_shared<Watchdog>(a, *limits.clock, limits.clock->after(limits.replayHandshake));
  platform::spawn(ex, Watchdog::run(watchdog), "inspector replay watchdog");
  struct Stop {
    Watchdog& w;
    ~Stop() { w.stop(); }
  } stop{*watchdog};
  auto failed = [&](const platform::Error& e) -> Result<HttpResponse> {
    (void)a->close();
    if (watchdog->fired()) return platform::fail(platform::Error::wrap("inspector: replay", platform::TimeoutError()));
    return platform::fail(e);
  };

  platform::StreamPtr conn = a;
  const auto tuple = splitTuple(r->Tuple);
  if (tuple.port == kTlsPort) {
    // The rule's own server: its certificate need not be trusted here.
    platform::TlsClientConfig config;
    config.serverName = tuple.host;
    config.alpn.push_back("http/1.1");
    config.insecure = true;
    auto tls = co_await platform::tlsClient(a, std::move(config));
    if (!tls) co_return failed(tls.error());
    conn = *tls;
  }
  watchdog->extend(limits.replayAnswer);
  platform::spawn(ex, sendRequest(clone, conn), "inspector replay");
  auto closeConn = [&conn, &a] {
    (void)conn->close();
    (void)a->close();
  };

  auto reply = co_await http::ResponseReader::read(http::streamSource(conn), clone->method == "HEAD");
  if (!reply) {
    (void)conn->close();
    co_return failed(reply.error());
  }
  auto& answer = **reply;
  HttpResponse response;
  response.ID = NewUID();
  response.Tuple = r->Tuple;
  response.Created = platform::Time::now();
  response.ContentType = std::string(answer.header().get("Content-Type"));
  response.StatusCode = answer.status();
  auto name = flatTuple(r->Tuple);
  auto create = [dir = folders().response, name] {
    return CaptureFile::createStamped(dir, name, ".response-replay");
  };
  auto created = co_await platform::offload(std::move(create));
  if (!created) {
    closeConn();
    co_return platform::fail(created.error());
  }
  auto file = std::make_shared<CaptureFile>(std::move(*created));
  response.ResponseFilename = file->path();
  // Written on workers one chunk at a time, in order; a body is stored up to
  // the settings' bound.
  Status st = co_await writeOnWorker(file, answer.rawHead());
  std::uint64_t body = 0;
  while (st && body < limits.maxStoredBody) {
    watchdog->extend(limits.replayAnswer);
    auto bytes = co_await answer.readRaw();
    if (!bytes) {
      if (!bytes.error().is(platform::ErrorKind::eof)) st = platform::fail(failed(bytes.error()).error());
      break;
    }
    if (bytes->size() > limits.maxStoredBody - body) bytes->resize(limits.maxStoredBody - body);
    body += bytes->size();
    st = co_await writeOnWorker(file, std::move(*bytes));
  }
  response.diskBytes = file->written();
  auto finish = [file] { return file->close(); };
  auto closed = co_await platform::offload(std::move(finish));
  closeConn();
  if (st) st = closed;
  if (!st) {
    std::vector<std::string> made{response.ResponseFilename};
    co_await removeFiles(std::move(made));
    co_return platform::fail(st.error());
  }
  co_await storeAnswer(r, response);
  co_return response;
}

}  // namespace qrytide::inspector
