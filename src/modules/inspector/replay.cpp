// The raw views of a capture's files and the replay of a captured request
// into its rule's server.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <vector>

#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/deadline.h"
#include "platform/http/wire.h"
#include "platform/pipe.h"
#include "platform/tls.h"

namespace qrytide::inspector {

namespace {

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

platform::Error replayTimeout() { return platform::Error::wrap("inspector: replay", platform::TimeoutError()); }

// Writes the request on a task of its own, so that a server answering before
// it has read the whole body cannot stall the exchange. A failed write shows
// as a failed read of the answer.
Task<void> sendRequest(std::shared_ptr<http::Request> r, platform::StreamPtr conn) {
  const http::WireSink sink = [conn](std::string_view b) { return conn->write(b); };
  (void)co_await http::writeRequest(*r, sink);
}

// Closes the replay's pipe end once the clock passes the deadline of the
// step under way, which wakes whatever waits on the pipe (the TLS handshake,
// the answer's reads). Lives on the loop.
class Watchdog {
 public:
  Watchdog(platform::StreamPtr conn, platform::Clock& clock, platform::Deadline due)
      : conn_(std::move(conn)), clock_(clock), due_(due) {}
  void arm(platform::Clock::duration d) { due_ = clock_.after(d); }
  void stop() {
    stopped_ = true;
    stop_.cancel();
  }
  bool fired() const { return fired_; }

  static Task<void> run(std::shared_ptr<Watchdog> self) {
    const auto token = self->stop_.token();
    while (!self->stopped_) {
      const auto due = self->due_;
      if (!co_await self->clock_.sleepUntil(due, token) || self->stopped_) co_return;
      if (self->due_ != due) continue;  // armed again meanwhile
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
  bool stopped_ = false;
  bool fired_ = false;
};

// The answer to the clone over the pipe end `a` (TLS over it for the rule's
// port-443 flow), stored in a new replay file: its head and its body up to
// the bound, each write on a worker. A replay file made before a failure is
// removed again.
Task<Result<HttpResponse>> exchange(const HttpRequest& r, std::shared_ptr<http::Request> clone, platform::StreamPtr a,
                                    Watchdog& watchdog, const Settings& limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  platform::StreamPtr conn = a;
  const auto tuple = splitTuple(r.Tuple);
  if (tuple.port == kTlsPort) {
    // The rule's own server: its certificate need not be trusted here.
    platform::TlsClientConfig config;
    config.serverName = tuple.host;
    config.alpn.push_back("http/1.1");
    config.insecure = true;
    QRY_CO_TRY(auto tls, co_await platform::tlsClient(a, std::move(config)));
    conn = tls;
  }
  struct Closer {
    platform::StreamPtr conn;
    ~Closer() { (void)conn->close(); }
  } closer{conn};

  watchdog.arm(limits.replayAnswer);
  const bool head = clone->method == "HEAD";
  platform::spawn(ex, sendRequest(std::move(clone), conn), "inspector replay");
  QRY_CO_TRY(auto reply, co_await http::ResponseReader::read(http::streamSource(conn), head));
  auto& answer = *reply;
  HttpResponse response;
  response.ID = NewUID();
  response.Tuple = r.Tuple;
  response.Created = platform::Time::now();
  response.ContentType = std::string(answer.header().get("Content-Type"));
  response.StatusCode = answer.status();
  QRY_CO_TRY(auto file, co_await createOnWorker(folders().response, flatTuple(r.Tuple), ".response-replay"));
  response.ResponseFilename = file->path();
  Status st = co_await writeOnWorker(file, answer.rawHead());
  for (std::uint64_t body = 0; st && body < limits.maxStoredBody;) {
    auto bytes = co_await answer.readRaw();
    if (!bytes) {
      if (!bytes.error().is(platform::ErrorKind::eof)) st = platform::fail(bytes.error());
      break;
    }
    if (bytes->size() > limits.maxStoredBody - body) bytes->resize(static_cast<std::size_t>(limits.maxStoredBody - body));
    body += bytes->size();
    st = co_await writeOnWorker(file, std::move(*bytes));
  }
  auto finish = [file] { return file->close(); };
  auto closed = co_await platform::offload(std::move(finish));
  if (st && !closed) st = platform::fail(closed.error());
  if (!st) {
    std::vector<std::string> made{response.ResponseFilename};
    co_await removeFiles(std::move(made));
    co_return platform::fail(st.error());
  }
  response.diskBytes = file->written();
  co_return response;
}

}  // namespace

Task<Status> HttpRequest::Copy(http::ResponseWriter& w) const { co_return co_await copyFile(RequestFilename, w); }

Task<Status> HttpResponse::Copy(http::ResponseWriter& w) const { co_return co_await copyFile(ResponseFilename, w); }

Task<Result<HttpResponse>> Replay(std::shared_ptr<HttpRequest> r) {
  if (!r) co_return platform::fail("inspector: no such request");
  QRY_CO_TRY(auto clone, co_await r->Clone());
  auto listener = r->listener.lock();
  if (!listener) co_return platform::fail("inspector: the request's rule is gone");
  const Settings limits = settings();
  auto& clock = *limits.clock;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ends = platform::makePipe(ex);
  platform::StreamPtr a = ends.first;
  const auto handshakeDue = clock.after(limits.replayHandshake);
  auto accepted = co_await platform::withDeadline(listener->acceptClient(std::move(ends.second)), handshakeDue, clock);
  if (!accepted) {
    (void)a->close();
    if (accepted.error().is(platform::ErrorKind::timeout)) co_return platform::fail(replayTimeout());
    co_return platform::fail(platform::Error::wrap("inspector: the request's rule is gone", accepted.error()));
  }
  auto watchdog = std::make_shared<Watchdog>(a, clock, handshakeDue);
  platform::spawn(ex, Watchdog::run(watchdog), "inspector replay watchdog");
  auto answer = co_await exchange(*r, std::move(clone), a, *watchdog, limits);
  watchdog->stop();
  (void)a->close();
  if (!answer) co_return platform::fail(watchdog->fired() ? replayTimeout() : answer.error());
  co_await storeAnswer(r, *answer);
  co_return answer;
}

}  // namespace qrytide::inspector
