// The HTTP server engine fed a visitor's byte stream through an in-memory
// pipe, as an HTTP rule's server is fed from a tunnel stream: request lines,
// headers, bodies (chunked or not), pipelined requests and 100-continue, with
// handlers behind the router that read bodies, forms, cookies and basic
// credentials, write replies of each framing and take the connection over.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>

#include "harness.h"
#include "platform/http/cookie.h"
#include "platform/http/form.h"
#include "platform/http/mux.h"
#include "platform/http/reply.h"
#include "platform/http/server.h"
#include "platform/pipe.h"

namespace qrytide::fuzz {
namespace {

namespace http = platform::http;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

std::shared_ptr<http::ServeMux> routes() {
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->handleFunc("/", [](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    // Small limit: what is read is checked, the rest is drained by the server.
    auto body = co_await http::readAll(*r.body, 1 << 16);
    if (!body) co_return platform::fail(body.error());
    auto cookies = r.cookies();
    auto auth = r.basicAuth();
    w.header().set("X-Cookies", std::to_string(cookies.size()));
    if (auth) w.header().set("X-User", auth->first);
    co_return co_await w.write(*body);
  });
  (void)mux->handleFunc("/form/", [](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    auto st = co_await http::parseMultipartForm(r, 1 << 16);
    if (!st) co_return co_await w.write(st.error().message());
    co_return co_await w.write(r.form ? r.form->encode() : std::string());
  });
  (void)mux->handleFunc("/chunked", [](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    QRY_CO_CHECK(co_await w.write("a"));
    QRY_CO_CHECK(co_await w.flush());
    co_return co_await w.write(r.requestUri);
  });
  (void)mux->handleFunc("/hijack", [](http::ResponseWriter& w, http::Request&) -> Task<Status> {
    auto h = co_await w.hijack();
    if (!h) co_return platform::fail(h.error());
    QRY_CO_CHECK(co_await h->stream->write(h->buffered));
    (void)h->stream->close();
    co_return platform::ok();
  });
  return mux;
}

// Writes the input in pieces of the chosen size, as separate reads see them.
Task<void> send(StreamPtr client, std::string data, std::size_t piece) {
  (void)co_await sendInPieces(std::move(client), std::move(data), piece);
}


}  // namespace

void httpServer(Input in) {
  const std::size_t piece = std::max<std::size_t>(1, takeByte(in)) * 16;
  boost::asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto server = http::Server::make(ex, routes(), http::ServerSettings{.maxHeaderBytes = 1 << 16});
  auto [client, serverEnd] = platform::makePipe(ex);
  start(ctx, server->serveConn(serverEnd));
  start(ctx, send(client, std::string(text(in)), piece));
  start(ctx, drain(client));
  // Everything the server does with the bytes happens here; then the visitor
  // goes away, and last the server closes whatever it still holds.
  settle(ctx);
  (void)client->close();
  settle(ctx);
  server->close();
  settle(ctx);
}

}  // namespace qrytide::fuzz
