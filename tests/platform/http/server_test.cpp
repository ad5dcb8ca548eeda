/*
 * Drives the HTTP server with raw request bytes and compares its replies byte for byte. exchange
 * joins a client to Server::serveConn by an in-memory pipe and collects output until the server
 * closes, so the request text has to end in something that closes the connection. testHandler
 * picks a behaviour by path, and normalise replaces the server's changing dates so that replies
 * can be compared whole. Tests of timing, buffers or half-sent requests hold the pipe themselves
 * and use readSome. Two tests go over loopback TCP, with the blocking clients run through offload.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/mux.h"
#include "platform/http/reply.h"
#include "platform/pipe.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/testcerts.h"

namespace qrytide::platform::http {
namespace {

using testing::runLoop;

// The handlers the table's requests name by path.
HandlerPtr testHandler() {
  // The path is compared whole and without its query; what matches nothing gets the 404 at the
  // end. Some branches turn the writer's answer into ok() or an error, so a writer that accepts
  // too much shows up as a different reply.
  return handlerFunc([](ResponseWriter& w, Request& r) -> Task<Status> {
    const std::string& p = r.url.path;
    if (p == "/hello") co_return co_await w.write("hello");
    // 3000 bytes are more than the writer holds back to work out a length, so this goes out
    // chunked on HTTP/1.1, while short replies get a Content-Length.
    if (p == "/big") co_return co_await w.write(std::string(3000, 'a'));
    if (p == "/empty") co_return ok();
    if (p == "/unnamed") {
      w.writeHeader(599);
      co_return ok();
    }
    // The first writeHeader settles both status and fields: neither X-Late nor the 500 may show in
    // the reply.
    if (p == "/twice") {
      w.writeHeader(201);
      w.header().set("X-Late", "1");
      w.writeHeader(500);
      co_return co_await w.write("x");
    }
    if (p == "/nocontent") {
      w.writeHeader(204);
      // A 204 has no body, so this write has to fail; success is reported as a handler error.
      auto st = co_await w.write("x");
      co_return st ? fail("a body was accepted") : ok();
    }
    // The flush sends the header and "a" before the length can be known, which forces chunks: "a"
    // and "b" arrive as one chunk of one byte each.
    if (p == "/flush") {
      QRY_CO_CHECK(co_await w.write("a"));
      QRY_CO_CHECK(co_await w.flush());
      co_return co_await w.write("b");
    }
    // "<html>" would be sniffed as HTML, so the JSON type shows that a type set by the handler
    // wins. X-B is set before X-A to show that fields are sorted.
    if (p == "/typed") {
      w.header().set("Content-Type", "application/json");
      w.header().set("X-B", "2");
      w.header().set("X-A", "1");
      co_return co_await w.write("<html>");
    }
    if (p == "/length") {
      w.header().set("Content-Length", "3");
      QRY_CO_CHECK(co_await w.write("abc"));
      // One byte over the declared 3 has to be refused. The handler then returns ok(), yet the
      // table expects no second reply, so the connection ends all the same.
      auto over = co_await w.write("d");
      co_return over ? fail("no error") : ok();
    }
    if (p == "/placed") {
      w.header().set("X-Z", "z");
      w.header().set("Content-Length", "2");
      w.header().set("Content-Type", "text/x");
      w.header().set("A-First", "a");
      co_return co_await w.write("ok");
    }
    // A handler's own Date and Connection replace the server's rather than being sent beside them.
    if (p == "/dated") {
      w.header().set("Date", "then");
      w.header().set("Connection", "keep-alive");
      co_return co_await w.write("<p>x");
    }
    // Two paths share this branch. Both declare a length of 2 that must not be sent, as neither
    // 304 nor 204 has a body; the 304 loses its type as well, while the 204 keeps it.
    if (p == "/notmodified" || p == "/typednocontent") {
      w.header().set("Content-Type", "text/x");
      w.header().set("Content-Length", "2");
      w.header().set(p == "/notmodified" ? "Etag" : "Transfer-Encoding", p == "/notmodified" ? "\"e\"" : "chunked");
      w.writeHeader(p == "/notmodified" ? 304 : 204);
      co_return ok();
    }
    // Identity coding asks for neither a length nor chunks, which leaves the close of the
    // connection as the only mark of the body's end.
    if (p == "/identity") {
      w.header().set("Transfer-Encoding", "identity");
      co_return co_await w.write("streamed");
    }
    if (p == "/techunked") {
      w.header().set("Transfer-Encoding", "chunked");
      w.header().set("B", "b");
      co_return co_await w.write("hi");
    }
    // The capital letter matters: the value is sent on as it is, but only "close" in lower case
    // ends the connection.
    if (p == "/closelower") {
      w.header().set("Connection", "Close");
      co_return co_await w.write("bye");
    }
    if (p == "/redirect") co_return co_await redirect(w, r, "/\xC3\xBC", 302);
    if (p == "/close") {
      w.header().set("Connection", "close");
      co_return co_await w.write("bye");
    }
    // Nothing has been written yet in this case or the next, so the server can still answer with a
    // 500.
    if (p == "/fail") co_return fail("handler broke");
    if (p == "/throw") throw std::runtime_error("handler threw");
    // These 3000 bytes push the header out, so the error comes too late for a 500. The server
    // closes without the final "0" chunk, and the client can tell that the body was cut short.
    if (p == "/faillate") {
      QRY_CO_CHECK(co_await w.write(std::string(3000, 'z')));
      co_return fail("after the header");
    }
    // Prints the announced length beside the body that was read; a chunked request has none and
    // shows -1.
    if (p == "/echo") {
      auto body = co_await readAll(*r.body);
      if (!body) co_return fail(body.error());
      co_return co_await w.write(fmt::format("{} {} [{}]", r.method, r.contentLength, *body));
    }
    // Leaves the request body unread, so the server has to clear it away before it can find the
    // next request.
    if (p == "/ignore") co_return co_await w.write("ignored");
    if (p == "/info") {
      co_return co_await w.write(fmt::format("remote={} tls={} host={} query={}", r.remoteAddr, r.tls, r.host,
                                             r.url.rawQuery));
    }
    // After hijack the stream belongs to the handler, which closes it itself. Bytes the server had
    // already read past the request come along in buffered and would be lost if the handler left
    // them out.
    if (p == "/hijack") {
      auto h = co_await w.hijack();
      if (!h) co_return fail(h.error());
      QRY_CO_CHECK(co_await h->stream->write("RAW buffered=" + h->buffered));
      (void)h->stream->close();
      co_return ok();
    }
    co_return co_await notFound(w);
  });
}

// The server's own Date lines made comparable (a handler's own Date is kept).
// (A scan rather than a regex: replies of megabytes pass through here.)
std::string normalise(std::string s) {
  auto letter = [](char c, char from, char to) { return c >= from && c <= to; };
  // The search goes on one past the last hit, so it moves forward whether or not that line was
  // replaced.
  for (std::size_t at = s.find("Date: "); at != std::string::npos; at = s.find("Date: ", at + 1)) {
    const std::size_t v = at + 6;
    const std::size_t end = s.find('\r', v);
    // Skips a value without a CRLF after it or with fewer than five characters, which also keeps
    // the next check inside the line. The handler's "then" stops here: it ends at v + 4, so v + 5
    // is past the end.
    if (end == std::string::npos || end + 1 >= s.size() || s[end + 1] != '\n' || v + 5 > end) continue;
    // The server's dates start with a day name such as "Sun, "; other values are left alone.
    if (letter(s[v], 'A', 'Z') && letter(s[v + 1], 'a', 'z') && letter(s[v + 2], 'a', 'z') && s[v + 3] == ',' &&
        s[v + 4] == ' ') {
      s.replace(v, end - v, "D");
    }
  }
  return s;
}

// Sends the raw bytes (from a task of their own, so that replies can flow at
// the same time) and reads until the server closes the connection.
Task<std::string> exchange(std::shared_ptr<Server> server, std::string raw) {
  // Replies come out in request order, joined in one string. If the server kept the connection
  // open after the last request, the read loop would go on waiting, so callers finish with a
  // request that closes.
  auto ex = co_await asio::this_coro::executor;
  auto [client, serverEnd] = makePipe(ex);
  spawn(ex, server->serveConn(serverEnd), "conn");
  // The stream and the text are passed as parameters because a coroutine copies those into its
  // frame. Captures would live in the lambda, a temporary that is gone before the task ends.
  spawn(ex, [](StreamPtr c, std::string raw) -> Task<Status> { co_return co_await c->write(raw); }(client, raw),
        "writer");
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await client->read(buf);
    // The end of the stream comes back as a failed read, not as a count of zero.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)client->close();
  co_return normalise(out);
}

// A plain function around exchange for use in tables. The server is made inside the loop because
// it needs the executor, and each call gets a new server and a new pipe.
std::string exchangeWith(HandlerPtr h, std::string raw, ServerSettings settings = {}) {
  return runLoop([](HandlerPtr h, std::string raw, ServerSettings settings) -> Task<std::string> {
    auto server = Server::make(co_await asio::this_coro::executor, h, settings);
    co_return co_await exchange(server, raw);
  }(h, raw, settings));
}

// Reads until at least that many bytes came or the stream ended.
Task<std::string> readSome(StreamPtr s, std::size_t atLeast) {
  // The count is of bytes as they came, before dates are shortened, so the text returned can be
  // shorter than asked for. It can also be longer, since a read takes what is there. SIZE_MAX
  // means to read until the stream ends.
  std::string out;
  std::byte buf[4096];
  while (out.size() < atLeast) {
    auto n = co_await s->read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return normalise(out);
}

// The whole reply to /hello on a connection that stays open: the server adds its own fields in
// this fixed order, and no Connection line.
const std::string kHello =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello";
// Sent before a handler is chosen, with neither Date nor Content-Length, so the body ends where
// the connection does.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

TEST(Server, ConnectionAndWriterRules) {
  struct Case {
    std::string name, request, response;
  };
  // Added after the request under test as a probe. If the connection is still in use, the probe's
  // reply follows; if the first request ended it, the reply is missing. A body left half read
  // would spoil the probe as well.
  const std::string close = "GET /close HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string closed =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "\r\nbye";
  const std::string big = std::string(3000, 'a');
  // Replies are compared whole, so field order counts: the handler's fields first, sorted, then
  // what the server adds. Chunk sizes are in hex: bb8 is 3000. Lengths are those of the body text:
  // "POST 5 [abcde]" is 14 bytes. Rows whose response lacks the closed part are those where the
  // connection ends early: HTTP/1.0 without keep-alive, a write past the declared length, a
  // failure after the header, or identity coding on GET.
  const Case cases[] = {
      {"keep-alive then close",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n" + close, kHello + closed},
      {"pipelined in one write",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       kHello + kHello +
           "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\nhello"},
      {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\nGET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello"},
      {"HTTP/1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + close,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nhello" + closed},
      {"HEAD has the length, no body", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + closed},
      {"HEAD of a large body", "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + closed},
      {"implied 200 with empty body", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n" + closed},
      {"large body chunked", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "bb8\r\n" + big + "\r\n0\r\n\r\n" + closed},
      {"large body over HTTP/1.0", "GET /big HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + big},
      {"second WriteHeader ignored, header frozen", "GET /twice HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx" +
           closed},
      {"a status without a text", "GET /unnamed HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 599 status code 599\r\nDate: D\r\nContent-Length: 0\r\n\r\n" + closed},
      {"no body for 204", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n" + closed},
      {"flush streams chunks", "GET /flush HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n1\r\nb\r\n0\r\n\r\n" + closed},
      {"set type kept, headers sorted", "GET /typed HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nX-B: 2\r\nDate: D\r\nContent-Length: 6\r\n\r\n"
       "<html>" + closed},
      {"declared length enforced", "GET /length HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc"},
      {"body read by the handler", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 14\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "POST 5 [abcde]" + closed},
      {"chunked request body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 15\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "POST -1 [abcde]" + closed},
      {"unread body drained", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nignored" +
           closed},
      {"request details", "GET /info?a=1 HTTP/1.1\r\nHost: site.test:8080\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 51\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nremote=pipe tls=false host=site.test:8080 query=a=1"},
      {"handler error answers 500 and keeps the connection", "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: D\r\nContent-Length: 22\r\n\r\nInternal Server Error\n" + closed},
      {"handler exception answers 500", "GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: D\r\nContent-Length: 22\r\nConnection: close\r\n\r\nInternal Server Error\n"},
      {"failure after the header closes the connection", "GET /faillate HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "bb8\r\n" + std::string(3000, 'z') + "\r\n"},
      {"malformed request", "GARBAGE\r\n\r\n", kBadRequest},
      {"bad version", "GET / HTTP/9.x\r\nHost: x\r\n\r\n", kBadRequest},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"unknown expectation", "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\na",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"hijack gets the bytes already read", "GET /hijack HTTP/1.1\r\nHost: x\r\n\r\nEXTRA BYTES",
       "RAW buffered=EXTRA BYTES"},
      // The handler's own fields, Content-Type and Content-Length included,
      // are sorted together; only what the server adds follows them.
      {"handler fields sorted with its length and type", "GET /placed HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nA-First: a\r\nContent-Length: 2\r\nContent-Type: text/x\r\nX-Z: z\r\nDate: D\r\n\r\nok" +
           closed},
      {"HTTP/1.0 keep-alive after the handler's fields", "GET /placed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + close,
       "HTTP/1.0 200 OK\r\nA-First: a\r\nContent-Length: 2\r\nContent-Type: text/x\r\nX-Z: z\r\nDate: D\r\n"
       "Connection: keep-alive\r\n\r\nok" + closed},
      {"handler's Date and Connection kept in place", "GET /dated HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nDate: then\r\nContent-Length: 4\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n<p>x" + closed},
      {"304 drops type and length", "GET /notmodified HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 304 Not Modified\r\nEtag: \"e\"\r\nDate: D\r\n\r\n" + closed},
      {"204 keeps the type, drops length and coding", "GET /typednocontent HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 204 No Content\r\nContent-Type: text/x\r\nDate: D\r\n\r\n" + closed},
      {"identity coding ends with the connection", "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\nstreamed"},
      {"HEAD with identity coding", "HEAD /identity HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n" + closed},
      {"handler's chunked coding written once", "GET /techunked HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nB: b\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n" + closed},
      {"only an exact \"close\" ends the connection", "GET /closelower HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "\r\nbye" + closed},
      {"redirect escapes in lower-case hex", "GET /redirect HTTP/1.1\r\nHost: x\r\n\r\n" + close,
       "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /%c3%bc\r\nDate: D\r\n"
       "Content-Length: 26\r\n\r\n<a href=\"/\xC3\xBC\">Found</a>.\n\n" + closed},
      {"100-continue on HTTP/1.0 is no expectation", "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\na",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPOST 1 [a]"},
  };
  // A new server and connection for each row, so no row sees what an earlier one left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeWith(testHandler(), c.request), c.response);
  }
}

TEST(Server, HeaderLimitAnswers431) {
  ServerSettings s;
  s.maxHeaderBytes = 1024;
  // The field alone is far past the limit of 1024, so the request is refused before its handler
  // runs and the connection closes.
  auto big = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(6000, 'b') + "\r\n\r\n";
  EXPECT_EQ(exchangeWith(testHandler(), big, s),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  // This request is 1060 bytes in all, slightly over the 1024 set, and is still served, so the
  // limit is not an exact cut. A test that needs a refusal has to go well beyond it, as the 6000
  // bytes above do.
  auto fits = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(1000, 'b') + "\r\n\r\n";
  EXPECT_NE(exchangeWith(testHandler(), fits, s).find("200 OK"), std::string::npos);
}

// A body whose framing is not one plain "chunked" is refused and the
// connection closed: read without a body, its bytes would be served as the
// next request. Hosts that are not host names are refused as well.
TEST(Server, RefusesUnframedBodiesAndMalformedHosts) {
  struct Case {
    std::string name, request, response;
  };
  // A chunked body with a full request behind it. The expected replies hold one response, so a
  // second one for /hello would show that these bytes had been taken for a request.
  const std::string smuggled = "3\r\nabc\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // An unsupported coding is a 501, unlike a length given together with "chunked", which is a
  // plain 400.
  const std::string k501 =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "Unsupported transfer encoding";
  const std::string malformed =
      "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request: malformed Host header";
  // The fields come before the blank line and the body after it, so a row states just the framing
  // it tries out.
  auto post = [&](std::string fields) { return "POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + smuggled; };
  // Sends no Host of its own, so that a row can give a malformed, empty or repeated one.
  auto get = [](std::string target, std::string fields) { return "GET " + target + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n"; };
  // The body is 34 fixed characters, "remote=pipe tls=false host=" (27) and " query=" (7), plus
  // the host: "other.test" makes 44 and an empty host 34.
  auto info = [](std::string host) {
    return fmt::format("HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Connection: close\r\n\r\nremote=pipe tls=false host={} query=",
                       34 + host.size(), host);
  };
  // Transfer-Encoding has to be one field with the one word "chunked", in any case; even "gzip,
  // chunked" and the same field sent twice are refused. An empty Host is accepted, though a
  // missing one is not. An absolute target overrides Host, port included, but a malformed Host
  // beside it still fails the request.
  const Case cases[] = {
      {"gzip", post("Transfer-Encoding: gzip\r\n"), k501},
      {"identity", post("Transfer-Encoding: identity\r\n"), k501},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), k501},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n"), k501},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), k501},
      {"chunked, chunked", post("Transfer-Encoding: chunked, chunked\r\n"), k501},
      {"two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), k501},
      {"gzip field then chunked field", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), k501},
      {"with a length too", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), kBadRequest},
      {"chunked in any case",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nPOST -1 [abc]"},
      {"space in Host", get("/info", "Host: a b\r\n"), malformed},
      {"slash in Host", get("/info", "Host: a/b\r\n"), malformed},
      {"at sign in Host", get("/info", "Host: user@a\r\n"), malformed},
      {"non-ASCII Host", get("/info", "Host: \xC3\xBC.test\r\n"), malformed},
      {"IPv6 zone and port", get("/info", "Host: [fe80::1%25en0]:8080\r\n"), info("[fe80::1%25en0]:8080")},
      {"empty Host", get("/info", "Host:\r\n"), info("")},
      {"two Hosts", get("/info", "Host: a\r\nHost: b\r\n"), kBadRequest},
      {"absolute target names the host", get("http://other.test/info", "Host: x\r\n"), info("other.test")},
      {"absolute target with a port", get("https://other.test:8443/info", "Host: x\r\n"), info("other.test:8443")},
      {"absolute target, malformed Host", get("http://other.test/info", "Host: a b\r\n"), malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeWith(testHandler(), c.request), c.response);
  }
}

// Field names and values past 64 KiB are served when the whole header fits
// the limit; a failure inside one connection never reaches the loop.
TEST(Server, LongFieldsWithinTheLimitAreServed) {
  // 70000 is past 65536, so a length kept in 16 bits would wrap round. One request tries it on the
  // value, the other on the name.
  const std::string longText(70000, 'n');
  const std::string requests[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + longText + "\r\nConnection: close\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-" + longText + ": v\r\nConnection: close\r\n\r\n",
  };
  for (const auto& request : requests) {
    EXPECT_EQ(exchangeWith(testHandler(), request),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\nhello");
  }
}

// A header of a hundred thousand distinct names (just under the 1 MiB limit)
// is stored in its arrival order and answered.
TEST(Server, AHeaderOfManyDistinctNamesIsAnswered) {
  constexpr int kNames = 100000;
  std::string request = "GET /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // A line such as "k00042:" with its CRLF is 9 bytes, so the names take 900000 bytes and stay
  // under the limit checked below. The values are empty.
  for (int i = 0; i < kNames; ++i) request += fmt::format("k{:05}:\r\n", i);
  request += "\r\n";
  ASSERT_LT(request.size(), std::size_t(1) << 20);
  auto handler = handlerFunc([](ResponseWriter& w, Request& r) -> Task<Status> {
    // Entry 0 is Connection, which came before the names; Host is not among the entries. Entry 1
    // is therefore the first name, and the count is 100000 + 1.
    const auto entries = r.header.entries();
    co_return co_await w.write(fmt::format("{} {} {}", entries.size(), entries[1].key, entries.back().key));
  });
  auto reply = exchangeWith(handler, request);
  // Names are found with a capital K because keys are put in canonical form: the body reads
  // "100001 K00000 K99999". Only the start of the reply is printed on failure.
  EXPECT_TRUE(reply.ends_with(fmt::format("\r\n\r\n{} K00000 K{:05}", kNames + 1, kNames - 1))) << reply.substr(0, 200);
}

// After a request with a large header the connection, now idle, holds only a
// small read buffer again.
TEST(Server, IdleConnectionsGiveBackTheirReadBuffer) {
  struct Outcome {
    std::size_t idle = 0;
    std::vector<std::string> replies;
  };
  auto o = runLoop([]() -> Task<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::make(ex, testHandler());
    Outcome out;
    std::vector<StreamPtr> clients;
    // 880 KiB in one field, still under the 1 MiB limit, so the read buffer has to grow a great
    // deal before the request can be served.
    const std::string big = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(880 << 10, 'b') + "\r\n\r\n";
    // The clients stay open in the vector; if they were closed here, the buffers would go with
    // their connections and the measurement would prove nothing.
    for (int i = 0; i < 3; ++i) {
      auto [client, serverEnd] = makePipe(ex);
      spawn(ex, server->serveConn(serverEnd), "conn");
      spawn(ex, [](StreamPtr c, std::string raw) -> Task<Status> { co_return co_await c->write(raw); }(client, big),
            "writer");
      out.replies.push_back(co_await readSome(client, kHello.size()));
      clients.push_back(client);
    }
    // The reply can reach the client before the server has gone back to waiting, so the loop gets
    // a few turns before the buffers are measured.
    co_await testing::yieldLoop(10);
    out.idle = server->readBufferBytes();
    // Closing the clients and letting the loop turn gives the connection tasks a chance to end
    // before the loop does.
    for (auto& c : clients) (void)c->close();
    co_await testing::yieldLoop(10);
    co_return out;
  }());
  EXPECT_EQ(o.replies, std::vector<std::string>(3, kHello));
  // An allowance of 4 KiB for each of the three connections, against the 880 KiB a single one had
  // to take in.
  EXPECT_LE(o.idle, 3u * 4096);
}

// A blocking client with a 4 KiB receive buffer that reads only after a
// pause: the request's whole reply, until the server closes.
std::string smallWindowExchange(int port, const std::string& request) {
  // Plain blocking socket calls, so this must not run on the thread of the loop that serves it:
  // the server could not go on while recv waits. If connecting or sending fails, the result is
  // empty.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because the receive window is first agreed on in the TCP handshake.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Reading nothing for a while lets the server's socket fill up, so that its writes are taken
    // only in part.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is the server's close and a negative value an error; both end the reply with what has
      // come so far.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Pieces of at least a few KiB go out from the handler's own buffer, after
// what is buffered: the reply's bytes are those of a copied reply, over a
// pipe (joined into one write) and over TCP (gathered, and continued where
// a full socket took part of them: the client's small receive window keeps
// the server's socket full).
TEST(Server, LargeWritesKeepTheReplyBytesOnEveryStream) {
  // 6291456 bytes, or 600000 in hex, the size that stands in the chunk line below.
  const std::size_t kLarge = 6 << 20;
  auto handler = handlerFunc([kLarge](ResponseWriter& w, Request& r) -> Task<Status> {
    // A declared length means no chunk lines, so the two pieces have to follow each other without
    // a gap.
    if (r.url.path == "/sized") {
      w.header().set("Content-Length", std::to_string(3000 + kLarge));
      QRY_CO_CHECK(co_await w.write(std::string(3000, 'x')));
      co_return co_await w.write(std::string(kLarge, 'y'));
    }
    // The small piece is still buffered when the 5000 bytes come, and the two leave as one chunk
    // of 5002, hex 138a. The large piece and the final "e" are chunks of their own.
    QRY_CO_CHECK(co_await w.write("ab"));
    QRY_CO_CHECK(co_await w.write(std::string(5000, 'c')));
    QRY_CO_CHECK(co_await w.write(std::string(kLarge, 'd')));
    co_return co_await w.write("e");
  });
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string type = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  const std::string chunked = head + "Date: D\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n138a\r\nab" +
                              std::string(5000, 'c') + fmt::format("\r\n{:x}\r\n", kLarge) + std::string(kLarge, 'd') +
                              "\r\n1\r\ne\r\n0\r\n\r\n";
  const std::string sized = head + fmt::format("Content-Length: {}\r\nDate: D\r\n", 3000 + kLarge) + type + "\r\n" +
                            std::string(3000, 'x') + std::string(kLarge, 'y');
  const std::string askChunked = "GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string askSized = "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print megabytes on a failure.
  EXPECT_TRUE(exchangeWith(handler, askChunked) == chunked);
  EXPECT_TRUE(exchangeWith(handler, askSized) == sized);

  // The lambda captures by reference and is a temporary itself. That works because runLoop returns
  // only once the task has finished, within the same statement.
  auto overTcp = runLoop([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::make(ex, handler);
    // Port 0 lets the system pick a free port, which the client then asks the listener for.
    std::shared_ptr<TcpListener> listener = std::move(*listenTcp(ex, "127.0.0.1:0"));
    auto served = testing::startTask(ex, server->serve(listener));
    std::vector<std::string> out;
    for (const auto& ask : {askChunked, askSized}) {
      auto slowClient = [port = listener->port(), ask] { return normalise(smallWindowExchange(port, ask)); };
      // The client blocks, so it is run through offload while this task waits and the loop stays
      // free to serve it.
      auto got = co_await offload(std::move(slowClient));
      out.push_back(got ? *got : got.error().message());
    }
    // close() comes before the wait, as serve() goes on accepting until the server is closed.
    server->close();
    (void)co_await served->wait();
    co_return out;
  }());
  // Stops the test here if a reply is missing, before the elements are read by index.
  ASSERT_EQ(overTcp.size(), 2u);
  // The sizes are compared on their own first, so that a lost or doubled piece shows as a number.
  EXPECT_EQ(overTcp[0].size(), chunked.size());
  EXPECT_TRUE(overTcp[0] == chunked);
  EXPECT_EQ(overTcp[1].size(), sized.size());
  EXPECT_TRUE(overTcp[1] == sized);
}

TEST(Server, RouterCleansPathsWithA301) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->handle("/b", testHandler()));
  // "//a/../b" cleans to "/b" and keeps its query. The handler behind "/b" is not run: the 301
  // comes from the mux, and its link body of 41 bytes is counted by the server like another short
  // reply.
  EXPECT_EQ(exchangeWith(mux, "GET //a/../b?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?q=1\r\nDate: D\r\n"
            "Content-Length: 41\r\nConnection: close\r\n\r\n"
            "<a href=\"/b?q=1\">Moved Permanently</a>.\n\n");
}

TEST(Server, ContinueIsSentWhenTheHandlerReads) {
  auto got = runLoop([]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::make(ex, testHandler());
    auto [client, serverEnd] = makePipe(ex);
    spawn(ex, server->serveConn(serverEnd), "conn");
    std::vector<std::string> seen;
    (void)co_await client->write("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // 25 bytes are exactly the interim "100 Continue" reply with its blank line. It has to come
    // while the body is still unsent, since the client sends "data" only after this read.
    seen.push_back(co_await readSome(client, 25));
    (void)co_await client->write("data");
    // 80 here and 115 below are lower bounds rather than the replies' lengths; the reads return
    // what has come by then.
    seen.push_back(co_await readSome(client, 80));
    // A handler that does not read: no 100, and the connection ends after the
    // reply, but only once the client, done waiting, has sent its body.
    (void)co_await client->write("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    seen.push_back(co_await readSome(client, 115));
    // The write goes through only because the server is still reading after its reply. Had it
    // closed at once, the client could have met an error instead of the answer.
    auto late = co_await client->write("data");
    seen.push_back(late ? "body taken" : late.error().message());
    // An empty string here means that the connection ended and that "data" was not answered as a
    // request.
    seen.push_back(co_await readSome(client, SIZE_MAX));
    (void)client->close();
    co_return seen;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "HTTP/1.1 100 Continue\r\n\r\n",
                     "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "\r\nPOST 4 [data]",
                     "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Connection: close\r\n\r\nignored",
                     "body taken",
                     "",
                 }));
}

// A client that never sends the body it announced is not waited for beyond
// the idle limit.
TEST(Server, AnUnsentBodyIsWaitedForOnlyUntilTheIdleLimit) {
  auto got = runLoop([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // A short limit keeps the test quick: once the reply is out, this is how long the server may
    // wait for the four bytes that do not come.
    auto server = Server::make(ex, testHandler(), {.idleTimeout = std::chrono::milliseconds(50)});
    auto [client, serverEnd] = makePipe(ex);
    spawn(ex, server->serveConn(serverEnd), "conn");
    (void)co_await client->write("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // Reads to the end of the stream, so the test gets past this line only if the server gives up
    // waiting and closes.
    auto reply = co_await readSome(client, SIZE_MAX);
    (void)client->close();
    co_return reply;
  }());
  EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\nignored")) << got;
}

// A kept-alive connection with no next request is closed once the idle limit
// passes; the limit covers neither a handler's own time nor back-to-back
// requests.
TEST(Server, IdleLimitClosesAnIdleKeptAliveConnection) {
  auto got = runLoop([]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto handler = handlerFunc([](ResponseWriter& w, Request& r) -> Task<Status> {
      // Four times the idle limit of 50 ms, so a limit that also ran during the handler would cut
      // this reply off.
      if (r.url.path == "/slow") co_await testing::sleepFor(std::chrono::milliseconds(200));
      co_return co_await w.write("hello");
    });
    auto server = Server::make(ex, handler, {.readHeaderTimeout = {}, .idleTimeout = std::chrono::milliseconds(50)});
    auto [client, serverEnd] = makePipe(ex);
    spawn(ex, server->serveConn(serverEnd), "conn");
    std::vector<std::string> seen;
    // "/b" comes right after the slow reply: it is answered only if the limit starts afresh when
    // the connection becomes idle again.
    for (std::string path : {"/a", "/slow", "/b"}) {
      (void)co_await client->write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      seen.push_back(co_await readSome(client, kHello.size()));
    }
    seen.push_back(co_await readSome(client, SIZE_MAX));  // nothing more: EOF
    (void)client->close();
    co_return seen;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{kHello, kHello, kHello, ""}));
}

TEST(Server, CloseEndsListenersAndConnectionsButNotHijackedOnes) {
  // Filled inside the loop and checked after it, when the server and its connections have been
  // dealt with.
  struct Outcome {
    std::string firstReply, afterClose, hijackedEcho;
    std::string serveResult, handOverAfterClose;
    std::size_t connections = 0;
  };
  auto o = runLoop([]() -> Task<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    Outcome out;
    // Holds the hijacked stream beyond its handler, and being set also tells the test that the
    // takeover has happened.
    StreamPtr kept;
    auto handler = handlerFunc([&kept](ResponseWriter& w, Request& r) -> Task<Status> {
      if (r.url.path == "/take") {
        auto h = co_await w.hijack();
        if (!h) co_return fail(h.error());
        kept = h->stream;
        co_return ok();
      }
      co_return co_await w.write("hello");
    });
    auto server = Server::make(ex, handler);
    auto listener = HandoverListener::make(ex);
    // Stays empty while serve() is running. The completion callback holds a share of its own, so
    // it can write the result whenever the task ends.
    auto serveDone = std::make_shared<std::optional<Status>>();
    asio::co_spawn(ex, server->serve(listener), [serveDone](std::exception_ptr, Status st) { *serveDone = st; });

    // Two connections: a is left idle on keep-alive, and b is taken over by its handler.
    auto [a, aServer] = makePipe(ex);
    auto [b, bServer] = makePipe(ex);
    (void)co_await listener->acceptClient(aServer);
    (void)co_await listener->acceptClient(bServer);
    (void)co_await a->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    out.firstReply = co_await readSome(a, 100);
    (void)co_await b->write("GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
    while (!kept) co_await asio::post(ex, asio::use_awaitable);
    // Counted before close(), when a is idle but still open.
    out.connections = server->connections();

    server->close();
    out.afterClose = co_await readSome(a, SIZE_MAX);  // EOF at once
    // serve() ends in its own task, so it is given up to ten turns of the loop; if it has not
    // ended by then, the result reads "running" instead of hanging the test.
    for (int i = 0; i < 10 && !*serveDone; ++i) co_await asio::post(ex, asio::use_awaitable);
    out.serveResult = *serveDone ? ((*serveDone)->has_value() ? "ok" : (*serveDone)->error().message()) : "running";
    // A client handed over after the close has to be refused with an error, not left in a queue
    // that nobody reads.
    auto late = co_await listener->acceptClient(makePipe(ex).second);
    out.handOverAfterClose = late ? "ok" : late.error().message();

    // The hijacked connection still works.
    spawn(ex, [](StreamPtr s) -> Task<Status> { co_return co_await s->write("still here"); }(kept), "echo");
    // Ten bytes are the whole of "still here". The write runs as a task of its own so that this
    // read can take its bytes.
    out.hijackedEcho = co_await readSome(b, 10);
    (void)kept->close();
    (void)a->close();
    (void)b->close();
    co_return out;
  }());
  EXPECT_EQ(o.firstReply, kHello);
  EXPECT_EQ(o.connections, 1u);  // the hijacked one is no longer the server's
  EXPECT_EQ(o.afterClose, "");
  EXPECT_EQ(o.serveResult, "http: Server closed");
  EXPECT_EQ(o.handOverAfterClose, "use of closed network connection");
  EXPECT_EQ(o.hijackedEcho, "still here");
}

// The outbound client against the engine over TLS on loopback: requests know
// they came over TLS, a connection that fails or stalls its handshake costs
// only itself, and close ends the listener and a handshake in progress.
TEST(Server, ServesTlsToTheClient) {
  struct Outcome {
    std::vector<std::string> bodies;
    std::string proto, afterGarbage, stalledRead, serveResult;
    // Starts at a value that cannot pass for success, so the check for 0 holds only if the count
    // was really taken.
    std::size_t connectionsAfterClose = 99;
  };
  testing::TestCa ca;
  // The certificate's name has to be the host in the URL, as the client checks one against the
  // other.
  auto leaf = ca.issue({"peer.test"});
  auto o = runLoop([&]() -> Task<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    Outcome out;
    // The body carries what the handler was told about the connection, so one comparison covers
    // the path, the TLS flag and the peer's address.
    auto handler = handlerFunc([](ResponseWriter& w, Request& r) -> Task<Status> {
      co_return co_await w.write(fmt::format("{} tls={} loopback={}", r.url.path, r.tls,
                                             r.remoteAddr.starts_with("127.0.0.1:")));
    });
    auto server = Server::make(ex, handler);
    std::shared_ptr<TcpListener> listener = std::move(*listenTcp(ex, "127.0.0.1:0"));
    const std::string address = listener->address();
    // The certificate comes from a callback that is given the client's hello; here it answers with
    // the same one whatever the hello says.
    TlsServerConfig config{.certificate = [leaf](const ClientHello&) -> Task<Result<CertificatePtr>> { co_return leaf; },
                           .alpn = {"http/1.1"}};
    auto served = testing::startTask(ex, server->serveTls(listener, config));

    ClientOptions opts;
    opts.caFile = ca.caFile();
    // Maps the name and port to loopback, so no DNS is needed while the URL keeps the name that
    // the certificate holds.
    opts.resolve[fmt::format("peer.test:{}", listener->port())] = {"127.0.0.1"};
    opts.proxy = "";
    auto client = std::make_shared<Client>(opts);
    const std::string base = fmt::format("https://peer.test:{}", listener->port());
    // Returns a call that holds its own copies of the client pointer and the URL, so it does not
    // depend on path once it has been handed to offload.
    auto get = [client, base](std::string path) {
      return [client, url = base + path] { return client->get(url); };
    };
    auto first = get("/a");
    auto r = co_await offload(first);
    if (r) out.proto = r->proto;
    out.bodies.push_back(r ? r->body : r.error().message());

    // Plain bytes instead of a handshake: that connection ends, the server goes on.
    auto plain = co_await dialTcp(address, std::chrono::seconds(5));
    if (plain) {
      (void)co_await (*plain)->write("GET / HTTP/1.1\r\nHost: peer.test\r\n\r\n");
      // Reading to the end shows that the server closed. Bytes such as a TLS alert may come first;
      // what must not come is an HTTP reply in plain text.
      out.afterGarbage = (co_await readSome(*plain, SIZE_MAX)).find("HTTP/") == std::string::npos ? "no reply" : "reply";
      (void)(*plain)->close();
    }
    // The same listener has to serve again after the failed handshake.
    auto second = get("/b");
    r = co_await offload(second);
    out.bodies.push_back(r ? r->body : r.error().message());

    // A client that connects and says nothing is ended by close().
    const auto before = server->connections();  // the client's kept-alive one
    auto silent = co_await dialTcp(address, std::chrono::seconds(5));
    // Waits up to a second, 500 times 2 ms, until the silent connection is counted. Closing
    // earlier could miss it, and the test would then not cover a handshake in progress.
    for (int i = 0; i < 500 && server->connections() == before; ++i) co_await testing::sleepFor(std::chrono::milliseconds(2));
    server->close();
    if (silent) {
      std::byte buf[16];
      // The client sent nothing, so this read ends only when the server closes the connection: an
      // EOF, not data.
      auto n = co_await (*silent)->read(buf);
      out.stalledRead = n ? "data" : n.error().message();
      (void)(*silent)->close();
    }
    auto st = co_await served->wait();
    out.serveResult = st ? "ok" : st.error().message();
    // close() does not wait for the connection tasks, so the count is given up to a second to fall
    // to zero.
    for (int i = 0; i < 500 && server->connections() > 0; ++i) co_await testing::sleepFor(std::chrono::milliseconds(2));
    out.connectionsAfterClose = server->connections();
    auto drop = [client] { client->closeIdleConnections(); };
    // The client may still hold its kept-alive connection; its closing goes through offload like
    // its requests.
    co_await offload(drop);
    co_return out;
  }());
  EXPECT_EQ(o.bodies, (std::vector<std::string>{"/a tls=true loopback=true", "/b tls=true loopback=true"}));
  EXPECT_EQ(o.proto, "HTTP/1.1");
  EXPECT_EQ(o.afterGarbage, "no reply");
  EXPECT_EQ(o.stalledRead, "EOF");
  EXPECT_EQ(o.serveResult, "http: Server closed");
  EXPECT_EQ(o.connectionsAfterClose, 0u);
}

}  // namespace
}  // namespace qrytide::platform::http
