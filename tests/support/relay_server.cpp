/*
 * Serves a relay chain over loopback HTTP and records what reaches its end. start() binds a
 * listener and spawns acceptLoop(), which hands connections to the HTTP server; its handler finds
 * the connection's session by remote address and runs the chain. exchange() is the client side,
 * sending raw bytes and collecting the reply as text.
 */
#include "support/relay_server.h"

#include <array>

#include "platform/http/mux.h"

namespace qrytide::testing {

using platform::Task;
namespace http = platform::http;

Task<relay::Served> RecordingHandler::Serve(relay::SessionPtr session, relay::WriterPtr w, relay::RequestPtr r) {
  relay::requireWriterAndRequest(Name(), w, r);
  RecordedRequest rec;
  rec.method = r->method;
  rec.requestUri = r->requestUri;
  rec.host = r->host;
  rec.header = r->header;
  if (r->body) {
    auto body = co_await http::readAll(*r->body);
    // If reading the body fails, the request is still recorded, with an empty body.
    if (body) rec.body = std::move(*body);
  }
  rec.remoteAddr = r->remoteAddr;
  rec.tls = r->tls;
  rec.session = session;
  // Recorded before the reply is written, so a test that has received the reply finds the request
  // in the list.
  requests.push_back(std::move(rec));
  w->writeHeader(status);
  (void)co_await w->write(body);
  co_return relay::Served{relay::ResponseSent, w, r};
}

platform::Result<std::shared_ptr<RelayTestServer>> RelayTestServer::start(platform::Executor ex,
                                                                          std::shared_ptr<relay::Chain> chain,
                                                                          bool tls) {
  QRY_TRY(auto listener, platform::listenTcp(ex, "127.0.0.1:0"));
  std::shared_ptr<RelayTestServer> s(new RelayTestServer());
  s->ex_ = ex;
  s->chain_ = std::move(chain);
  s->tls_ = tls;
  s->address_ = listener->address();
  s->listener_ = std::move(listener);
  auto mux = std::make_shared<http::ServeMux>();
  // The handler is reachable from server_, so a shared pointer here would keep the test server
  // alive through its own member. The lock inside holds it for the length of one request.
  std::weak_ptr<RelayTestServer> weak = s;
  (void)mux->handleFunc("/", [weak](http::ResponseWriter& w, http::Request& r) -> Task<platform::Status> {
    auto self = weak.lock();
    if (!self) co_return platform::fail("relay test server is gone");
    co_await self->chain_->Serve(self->session(r.remoteAddr), w, r);
    co_return platform::ok();
  });
  s->server_ = http::Server::make(ex, mux);
  // Spawned last because acceptLoop() copies listener_ and server_ when it begins.
  platform::spawn(ex, s->acceptLoop(), "relay test server");
  return s;
}

RelayTestServer::~RelayTestServer() { stop(); }

// Can run twice, as withRelayServer() calls it and the destructor does so again.
void RelayTestServer::stop() {
  if (listener_) (void)listener_->close();
  if (server_) server_->close();
}

relay::SessionPtr RelayTestServer::session(const std::string& remoteAddr) {
  // The lookup inserts an empty pointer for a new address, which is then filled; later requests on
  // the same connection get the same session.
  auto& s = sessions_[remoteAddr];
  if (!s) s = std::make_shared<relay::Session>(7, "tcp:relay.test:80", remoteAddr);
  return s;
}

Task<void> RelayTestServer::acceptLoop() {
  // The listener and server outlive the loop's tasks through these copies;
  // the sessions map is reached only while the test server lives.
  auto listener = listener_;
  auto server = server_;
  std::weak_ptr<RelayTestServer> weak = weak_from_this();
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    std::string addr = (*conn)->remoteAddress();
    // The completion callback drops the session under the address saved before serving, so a later
    // connection from the same address and port starts with a new one.
    platform::spawn(ex_, server->serveConn(*conn, tls_), "relay test connection", [weak, addr] {
      if (auto self = weak.lock()) self->sessions_.erase(addr);
    });
  }
}

// Failures to dial or write come back as text in place of a reply, so a comparison in the test
// shows the cause.
Task<std::string> RelayTestServer::exchange(std::string raw, std::chrono::milliseconds quiet) {
  auto conn = co_await platform::dialTcp(address_, std::chrono::seconds(5));
  if (!conn) co_return "dial: " + conn.error().message();
  auto c = *conn;
  if (auto st = co_await c->write(raw); !st) co_return "write: " + st.error().message();
  std::string out;
  std::array<std::byte, 8192> buf;
  for (;;) {
    // The deadline is renewed before each read, so quiet limits the silence between pieces and not
    // the whole exchange.
    c->setReadDeadline(std::chrono::steady_clock::now() + quiet);
    auto n = co_await c->read(buf);
    if (!n) {
      if (n.error().timeout()) out += "[open]";
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)c->close();
  co_return out;
}

std::string withoutDate(std::string reply) {
  // The match is 8 characters long, so the value starts at at + 8: "Date: Mon" becomes "Date: D".
  // The leading line break keeps names such as "X-Date" from matching.
  for (auto at = reply.find("\r\nDate: "); at != std::string::npos; at = reply.find("\r\nDate: ", at + 2)) {
    auto end = reply.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    reply.replace(at + 8, end - (at + 8), "D");
  }
  return reply;
}

}  // namespace qrytide::testing
