// ReverseProxy: the proxy to the upstream and the raw relay of WebSocket
// upgrades and HTTP/1.0 requests.
#include "modules/relay/reverse_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/cookie.h"
#include "platform/http/reply.h"
#include "platform/tcp.h"
#include "tunnel/relay_io.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {

namespace {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::StreamPtr;

// How long a closed raw relay still reads (and drops) what the visitor sends,
// so that its last reply is not cut off by a reset.
constexpr auto kLingerAfterClose = std::chrono::milliseconds(500);

std::string& upstreamRoots() {
  static std::string file;
  return file;
}

// Ends the write side at once and the connection once the visitor has closed
// its side too, or after a short wait.
Task<void> lingerClose(StreamPtr s) {
  if (s->canCloseWrite() && s->closeWrite()) {
    s->setReadDeadline(std::chrono::steady_clock::now() + kLingerAfterClose);
    std::array<std::byte, 4096> scratch;
    while (co_await s->read(scratch)) {
    }
  }
  (void)s->close();
}

// The request as the handlers have left it, for an upstream connection of
// its own. An HTTP/1.0 exchange asks the upstream to close after its reply,
// and a real HTTP/1.0 request keeps its version, so the reply is framed as
// that visitor can read it.
http::UpstreamRequest rawRequest(const http::Request& r, bool websocket, const std::string& fallbackHost) {
  http::UpstreamRequest out;
  out.method = r.method;
  out.target = r.url.requestUri();
  out.host = r.host.empty() ? fallbackHost : r.host;
  out.header = r.header;
  if (r.contentLength != 0) {
    out.body = r.body;
    out.contentLength = r.contentLength;
  }
  if (!websocket) {
    out.header.set("Connection", "close");
    if (r.protoMajor == 1 && r.protoMinor == 0) out.proto = "HTTP/1.0";
  }
  return out;
}

}  // namespace

void SetUpstreamRoots(std::string caFile) { upstreamRoots() = std::move(caFile); }

Task<void> writeHijackError(StreamPtr conn, int status) {
  if (!conn) co_return;
  (void)co_await conn->write(
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status, http::statusText(status)));
  co_await lingerClose(std::move(conn));
}

http::TransportSettings ReverseProxy::transport() const {
  http::TransportSettings s;
  s.insecure = insecureUpstream;
  s.caFile = upstreamRoots();
  return s;
}

Status ReverseProxy::init(std::string_view target) {
  QRY_TRY(auto u, http::parseUrl(target));
  upstream = http::newSingleHostReverseProxy(std::move(u), transport());
  if (!webroot.empty()) fs = std::make_shared<FileServer>(webroot);
  return platform::ok();
}

Status ReverseProxy::initURL(std::string_view address) {
  QRY_TRY(auto u, http::parseUrl(address));
  const std::string scheme = lower(u.scheme);
  // Only these two are spoken, whether or not the address names a port.
  if (scheme != "http" && scheme != "https") return platform::fail("unknown scheme, only http and https supported");
  tls = scheme == "https";
  destination = u.hostname();
  if (auto p = u.port(); !p.empty()) {
    QRY_TRY(auto hp, platform::splitHostPort(u.host));
    int n = 0;
    auto [end, err] = std::from_chars(hp.second.data(), hp.second.data() + hp.second.size(), n);
    if (err != std::errc() || end != hp.second.data() + hp.second.size() || n < 0 || n > 65535) {
      return platform::fail(fmt::format("invalid port {} in {}", hp.second, u.host));
    }
    port = n;
  } else {
    port = tls ? 443 : 80;
  }
  upstream = http::newSingleHostReverseProxy(std::move(u), transport());
  if (!webroot.empty()) fs = std::make_shared<FileServer>(webroot);
  return platform::ok();
}

std::shared_ptr<ReverseProxy> NewReverseProxy(std::string webRoot, std::string destination, int port, bool insecure) {
  auto p = std::make_shared<ReverseProxy>();
  p->webroot = std::move(webRoot);
  p->destination = std::move(destination);
  p->port = port;
  p->insecureUpstream = insecure;
  if (!p->init("http://" + platform::joinHostPort(p->destination, std::to_string(port)))) return nullptr;
  return p;
}

std::shared_ptr<ReverseProxy> NewReverseProxyURL(std::string webRoot, std::string upstreamURL, bool insecure) {
  auto p = std::make_shared<ReverseProxy>();
  p->webroot = std::move(webRoot);
  p->insecureUpstream = insecure;
  if (auto st = p->initURL(upstreamURL); !st) {
    trace::Errorf("[reverse-proxy] {}: {}", upstreamURL, st.error().message());
    return nullptr;
  }
  return p;
}

Task<Result<std::unique_ptr<http::UpstreamConn>>> ReverseProxy::dial() const {
  auto s = transport();
  s.proxy = "";  // the upstream is dialled directly
  co_return co_await http::UpstreamConn::dial(platform::joinHostPort(destination, std::to_string(port)), tls, s);
}

Task<Served> ReverseProxy::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  // The sign-in gates' session cookie stays here: with it the upstream, or
  // whatever logs its requests, could act as the signed-in visitor.
  http::removeCookie(r->header, vemo::webapp::CookieName());
  if ((r->protoMajor == 1 && r->protoMinor == 0) || r->header.get("X-Forwarded-Proto-Version") == "HTTP/1.0") {
    trace::Debug("received HTTP/1.0 request");
    co_return co_await serveHTTP_10(session, w, r);
  }
  if (fs && co_await serveFile(session, w, r)) co_return Served{ResponseSent, w, r};
  if (lower(r->header.get("Connection")).find("upgrade") != std::string::npos &&
      lower(r->header.get("Upgrade")) == "websocket") {
    co_return co_await relayRaw(session, w, r, true);
  }
  auto st = co_await upstream->serveHttp(*w, *r);
  if (!st) {
    // The reply broke off after it had started: cut the visitor's connection
    // so that it cannot take the part it got for the whole.
    trace::Errorf("{}: [{}] {}", session ? session->RemoteAddr : r->remoteAddr, Name(), st.error().message());
    if (w->canHijack()) {
      if (auto h = co_await w->hijack()) (void)h->stream->close();
    }
  }
  co_return Served{ResponseSent, w, r};
}

Task<bool> ReverseProxy::serveFile(SessionPtr session, WriterPtr w, RequestPtr r) {
  // Named apart from the co_await: g++ 12 mishandles temporaries in it.
  std::string_view path = r->url.path;
  const bool root = path.empty() || path == "/";
  auto found = co_await fs->Find(root ? std::string_view("/") : path);
  // The root is answered from the folder only when it has an index.html.
  if (found.error() || (root && found.listing())) co_return false;
  (void)co_await fs->ServeFound(session, w, r, found);
  co_return true;
}

Task<Served> ReverseProxy::relayRaw(SessionPtr session, WriterPtr w, RequestPtr r, bool websocket) {
  const std::string who = fmt::format("{}: [{}]", session ? session->RemoteAddr : r->remoteAddr, Name());
  const std::string_view dialText = websocket ? "failed dialing upstream for websocket" : "failed dialing upstream (http/1.0)";
  const std::string_view forwardText = websocket ? "failed forwarding websocket request" : "failed forwarding request (http/1.0)";
  if (!w->canHijack()) {
    w->writeHeader(500);
    co_return Served{ResponseError, w, r};
  }
  // The request's body is read for us by the server, so the connection is
  // taken over only once the body has gone out or the upstream has answered
  // (it may do so before reading the body, and then stop reading it).
  auto takeOver = [&]() -> Task<std::optional<http::Hijacked>> {
    auto h = co_await w->hijack();
    if (!h) {
      trace::Errorf("{} failure hijacking connection - {}", who, h.error().message());
      w->writeHeader(500);
      co_return std::nullopt;
    }
    co_return std::move(*h);
  };
  auto failed = [&](std::string_view text, const Error& e) -> Task<Served> {
    trace::Errorf("{} {}: {}", who, text, e.message());
    auto h = co_await takeOver();
    if (!h) co_return Served{ResponseError, w, r};
    co_await writeHijackError(h->stream, 502);
    co_return Served{ResponseSent, w, r};
  };

  auto dialed = co_await dial();
  if (!dialed) co_return co_await failed(dialText, dialed.error());
  std::shared_ptr<http::UpstreamConn> up = std::move(*dialed);
  StreamPtr upstreamConn = up->stream();
  auto out = rawRequest(*r, websocket, platform::joinHostPort(destination, std::to_string(port)));
  auto st = co_await up->writeHead(out);
  if (!st) {
    (void)upstreamConn->close();
    co_return co_await failed(forwardText, st.error());
  }
  auto ex = co_await boost::asio::this_coro::executor;
  http::BodySender body;
  body.start(ex, *up, out);
  const bool headRequest = r->method == "HEAD";
  auto interim = [](const Result<http::ResponseHead>& h) {
    return h && h->status >= 100 && h->status < 200 && h->status != 101;
  };
  auto head = co_await up->readHead(headRequest);
  // Interim replies while the body still goes out are dropped: the server
  // answered the visitor's Expect itself when it began reading the body.
  while (interim(head) && body.running()) head = co_await up->readHead(headRequest);
  // The rest of a body that the upstream answered before taking is not sent.
  auto sent = co_await body.stop();
  if (!head) {
    (void)upstreamConn->close();
    const bool writeFailed = !sent && !sent.error().is(platform::ErrorKind::canceled);
    co_return co_await failed(forwardText, writeFailed ? sent.error() : head.error());
  }
  auto h = co_await takeOver();
  if (!h) {
    (void)upstreamConn->close();
    co_return Served{ResponseError, w, r};
  }
  StreamPtr visitor = h->stream;

  // Interim replies (100 Continue) pass on as they come.
  while (interim(head)) {
    if (!co_await visitor->write(up->rawHead())) break;
    head = co_await up->readHead(headRequest);
  }
  if (!head) {
    trace::Errorf("{} {}: {}", who, forwardText, head.error().message());
    (void)upstreamConn->close();
    co_await writeHijackError(visitor, 502);
    co_return Served{ResponseSent, w, r};
  }
  if (websocket && head->status == 101) {
    // Switched: whatever either side sent past the handshake goes across
    // first, then the two connections are joined.
    std::string toVisitor = up->rawHead() + up->takeBuffered();
    auto sent = co_await visitor->write(toVisitor);
    if (sent && !h->buffered.empty()) sent = co_await upstreamConn->write(h->buffered);
    if (!sent) {
      (void)visitor->close();
      (void)upstreamConn->close();
      co_return Served{ResponseSent, w, r};
    }
    platform::spawn(ex, tunnel::RelayConnEx(visitor, upstreamConn, true), "websocket relay");
    co_return Served{ResponseSent, w, r};
  }
  // Any other reply is this connection's last: passed on whole, then both end.
  auto copied = co_await visitor->write(up->rawHead());
  if (copied) copied = co_await up->copyBodyRaw(*visitor);
  if (!copied) trace::Errorf("{} {}: {}", who, forwardText, copied.error().message());
  (void)upstreamConn->close();
  co_await lingerClose(visitor);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
