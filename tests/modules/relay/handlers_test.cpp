/*
 * Drives the relay's handlers with raw request bytes through a running test server, and the
 * Forwarder also by direct calls to Serve. withServer puts the handlers under test in a Chain
 * ahead of a recorder, so a request that reaches the recorder was let through, and one that
 * doesn't was answered earlier. The reply text shows what the client gets, while the recorded
 * requests show the headers, host and session the handlers left on them. The recorder is shared
 * with the test, which reads it once withServer has returned.
 */
#include "modules/relay/handlers.h"

#include <gtest/gtest.h>

#include "modules/trace/trace.h"
#include "support/async.h"
#include "support/http_recorder.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qrytide::relay {
namespace {

using testing::RecordingHandler;
using testing::RelayTestServer;
using testing::runLoop;

using testing::contains;

// Runs `body` with a test server over the handlers followed by a recorder.
template <class F>
void withServer(std::vector<HandlerPtr> handlers, std::shared_ptr<RecordingHandler> recorder, F body,
                bool tls = false) {
  auto chain = std::make_shared<Chain>();
  for (auto& h : handlers) chain->Add(h);
  // Added last because it answers with a 200 itself: ahead of the handlers it would end the chain
  // before they ran.
  chain->Add(recorder);
  testing::withRelayServer(chain, std::move(body), tls);
}

TEST(RelayHandlers, ForwarderPinsTheFirstRequestsValuesPerConnection) {
  auto recorder = std::make_shared<RecordingHandler>();
  withServer({std::make_shared<Forwarder>()}, recorder, [&](RelayTestServer& server) -> Task<void> {
    // Both requests travel on one connection. The second carries neither forwarded header, so
    // whatever the recorder finds on it was filled in from the first.
    auto reply = co_await server.exchange(
        "GET /one HTTP/1.1\r\nHost: site.test\r\nX-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"
        "GET /two HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
    // The reply text holds both answers and this looks at the first; the count of three recorded
    // requests below covers the second.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // A new connection starts afresh.
    (void)co_await server.exchange("GET /three HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
    // The client can see its connection end before the server's own tasks have finished, so the
    // loop gets some turns before the sessions are counted.
    co_await testing::yieldLoop(10);
    EXPECT_EQ(server.sessions(), 0u);  // each dropped with its connection
  });
  ASSERT_EQ(recorder->requests.size(), 3u);
  const auto& r = recorder->requests;
  EXPECT_EQ(r[0].header.get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(r[1].header.get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(r[1].header.get("X-Forwarded-For"), "203.0.113.9");
  EXPECT_EQ(r[0].session, r[1].session);
  EXPECT_NE(r[1].session, r[2].session);
  // The third request named no scheme and came without TLS, so it gets http: the https pinned on
  // the first connection stays there.
  EXPECT_EQ(r[2].header.get("X-Forwarded-Proto"), "http");
  EXPECT_FALSE(r[2].header.has("X-Forwarded-For"));
  EXPECT_EQ(r[0].session->RemoteAddr, r[0].remoteAddr);
}

TEST(RelayHandlers, ForwarderDirect) {
  testing::ResponseRecorder rec;
  auto w = ResponseWriter::wrap(rec);
  auto request = [](bool tls, std::string forwardedFor) {
    auto r = std::make_shared<http::Request>(http::Request::make("GET", "http://site.test/").value());
    r->tls = tls;
    // An empty argument leaves the header unset instead of setting it to "", a difference the
    // has() checks below rely on.
    if (!forwardedFor.empty()) r->header.set("X-Forwarded-For", forwardedFor);
    return r;
  };
  Forwarder f;
  // Without a relay session: an error, and the request goes on unchanged.
  auto bare = request(false, "");
  auto served = runLoop(f.Serve(nullptr, w, bare));
  EXPECT_EQ(served.result, ResponseError);
  // Compares pointers: the very same request object must come back, not a copy.
  EXPECT_EQ(served.request, bare);
  EXPECT_FALSE(bare->header.has("X-Forwarded-Proto"));

  // Over TLS the scheme is https; an empty pinned X-Forwarded-For leaves a
  // later request's own header in place.
  auto session = std::make_shared<Session>(1, "t", "a:1");
  // Must be served before `second`: the first request on a session fixes its values, here https
  // and an empty X-Forwarded-For.
  auto first = request(true, "");
  EXPECT_EQ(runLoop(f.Serve(session, w, first)).result, ResponseContinue);
  EXPECT_EQ(first->header.get("X-Forwarded-Proto"), "https");
  EXPECT_FALSE(first->header.has("X-Forwarded-For"));
  // Has no TLS and claims http below, so the https read back can only come from what `first` left
  // in the session.
  auto second = request(false, "198.51.100.7");
  second->header.set("X-Forwarded-Proto", "http");
  (void)runLoop(f.Serve(session, w, second));
  EXPECT_EQ(second->header.get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(second->header.get("X-Forwarded-For"), "198.51.100.7");
}

TEST(RelayHandlers, SecureRedirect) {
  auto recorder = std::make_shared<RecordingHandler>();
  testing::TempDir dir;
  // Done before any request, so that the redirect's debug entry lands in this directory's
  // trace.log, which is read back below.
  ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
  // Builds new handlers for each of the two server runs. The Forwarder comes first because
  // SecureRedirect judges by the X-Forwarded-Proto it fills in.
  auto handlers = [] { return std::vector<HandlerPtr>{std::make_shared<Forwarder>(), std::make_shared<SecureRedirect>()}; };
  withServer(handlers(), recorder, [&](RelayTestServer& server) -> Task<void> {
    // No "Connection: close" from the client: the server closes after the 301.
    auto reply = testing::withoutDate(co_await server.exchange("GET /a/b?q=1 HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << reply;
    for (std::string line : {"\r\nLocation: https://site.test/a/b?q=1\r\n", "\r\nServer: Quarrytide\r\n",
                             "\r\nConnection: close\r\n", "\r\nContent-Type: text/html; charset=utf-8\r\n"}) {
      EXPECT_TRUE(contains(reply, line)) << line << reply;
    }
    EXPECT_TRUE(reply.ends_with("\r\n\r\n<a href=\"https://site.test/a/b?q=1\">Moved Permanently</a>.\n\n")) << reply;
    auto bare = testing::withoutDate(co_await server.exchange("GET /p HTTP/1.1\r\nHost: site.test:8080\r\n\r\n"));
    EXPECT_TRUE(contains(bare, "Location: https://site.test:8080/p\r\n")) << bare;
    // Already https (as the client says): passes.
    auto passed = co_await server.exchange(
        "GET /s HTTP/1.1\r\nHost: site.test\r\nX-Forwarded-Proto: HTTPS\r\nConnection: close\r\n\r\n");
    // The upper-case HTTPS shows that the scheme is matched without regard to case.
    EXPECT_TRUE(passed.starts_with("HTTP/1.1 200 OK\r\n")) << passed;
  });
  // Only /s got through; the two redirected requests ended at SecureRedirect.
  EXPECT_EQ(recorder->requests.size(), 1u);
  EXPECT_TRUE(contains(testing::readFile(dir.file("trace.log")),
                  "[DEBUG] [secure-redirect]:\n  X-Forwarded-Proto: 'http'\n  X-Forwarded-For: ''\n  TLS: false\n"
                  "  Remote Address: 127.0.0.1:"));

  // A TLS-terminated rule: the Forwarder sets https and the request passes.
  auto tlsRecorder = std::make_shared<RecordingHandler>();
  withServer(handlers(), tlsRecorder, [&](RelayTestServer& server) -> Task<void> {
    auto reply = co_await server.exchange("GET / HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }, true);
  ASSERT_EQ(tlsRecorder->requests.size(), 1u);
  // The request named no scheme, so https follows from the tls argument; without TLS the same
  // request would have got the 301 above.
  EXPECT_EQ(tlsRecorder->requests[0].header.get("X-Forwarded-Proto"), "https");
}

TEST(RelayHandlers, URLRedirect) {
  struct Build {
    std::string address;
    std::string destination;  // empty: no handler
  };
  // The refused rows have another scheme, no host, no scheme at all, or don't parse. An accepted
  // address keeps scheme, host and port: the last row loses user:pw@, /some/path, ?x=1 and #frag.
  const Build builds[] = {
      {"ftp://files.test/x", ""},
      {"https://", ""},
      {"site.test", ""},
      {"http:/just/a/path", ""},
      {"%zz", ""},
      {"http://dest.test", "http://dest.test"},
      {"https://user:pw@dest.test:8443/some/path?x=1#frag", "https://dest.test:8443"},
  };
  for (const auto& b : builds) {
    auto h = NewURLRedirect(b.address);
    // A refused address gives a null handler, read here as an empty destination, so one comparison
    // serves both kinds of row.
    EXPECT_EQ(h ? h->destination() : "", b.destination) << b.address;
  }
  auto recorder = std::make_shared<RecordingHandler>();
  withServer({NewURLRedirect("https://dest.test:8443/some/path?x=1")}, recorder, [&](RelayTestServer& server) -> Task<void> {
    const std::pair<std::string, std::string> cases[] = {
        {"GET /p?q HTTP/1.1", "Location: https://dest.test:8443/p?q\r\n"},
        {"POST / HTTP/1.1", "Location: https://dest.test:8443/\r\n"},
        {"GET /a%20b/c?x=1&y=2 HTTP/1.1", "Location: https://dest.test:8443/a%20b/c?x=1&y=2\r\n"},
    };
    for (const auto& [line, location] : cases) {
      auto reply = co_await server.exchange(line + "\r\nHost: site.test\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 302 Found\r\n")) << reply;
      EXPECT_TRUE(contains(reply, location)) << reply;
    }
  });
  EXPECT_TRUE(recorder->requests.empty());
}

TEST(RelayHandlers, HostRewrite) {
  auto recorder = std::make_shared<RecordingHandler>();
  withServer({std::make_shared<HostRewrite>("site.test", "upstream.internal:8080")}, recorder,
             [&](RelayTestServer& server) -> Task<void> {
               (void)co_await server.exchange(
                   "GET / HTTP/1.1\r\nHost: site.test\r\nX-Forwarded-Host: forged.test\r\nConnection: close\r\n\r\n");
             });
  ASSERT_EQ(recorder->requests.size(), 1u);
  const auto& r = recorder->requests[0];
  EXPECT_EQ(r.host, "upstream.internal:8080");
  EXPECT_EQ(r.header.get("X-Forwarded-Host"), "site.test");
  // The count shows that the client's forged.test was replaced and not kept beside the real host.
  EXPECT_EQ(r.header.values("X-Forwarded-Host").size(), 1u);
  EXPECT_FALSE(r.header.has("Host"));  // the request's one Host is its host field
}

TEST(RelayHandlers, HelloWorldAnswersEveryPathAndMethod) {
  auto recorder = std::make_shared<RecordingHandler>();
  withServer({std::make_shared<HelloWorld>()}, recorder, [&](RelayTestServer& server) -> Task<void> {
    std::string first;
    for (std::string line : {"GET / HTTP/1.1", "POST /x/y?z=1 HTTP/1.1", "DELETE /deep/er HTTP/1.1"}) {
      SCOPED_TRACE(line);
      auto reply = testing::withoutDate(co_await server.exchange(
          line + "\r\nHost: site.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
      EXPECT_TRUE(contains(reply, "\r\nServer: Quarrytide\r\n"));
      EXPECT_TRUE(contains(reply, "\r\nContent-Type: text/html; charset=utf-8\r\n"));
      // Skips the four bytes of the blank line that ends the headers.
      auto body = reply.substr(reply.find("\r\n\r\n") + 4);
      EXPECT_TRUE(contains(body, "<title>Quarrytide</title>"));
      EXPECT_TRUE(contains(body, "bulma@0.8.0/css/bulma.min.css"));
      EXPECT_TRUE(contains(body, "family=Lato:400,400i,700,900|Montserrat:700"));
      // A leftover "{{" would mean a template placeholder was sent unfilled.
      EXPECT_FALSE(contains(body, "{{"));
      // The first round compares the body with itself; the later two must match it, so the page
      // depends on neither path nor method.
      if (first.empty()) first = body;
      EXPECT_EQ(body, first);
    }
    auto head = co_await server.exchange("HEAD /any HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // no body
  });
  EXPECT_TRUE(recorder->requests.empty());
}

// A handler that takes the connection over through the relay writer.
class Hijacker : public Handler {
 public:
  std::string_view Name() const override { return "hijacker"; }
  Task<Served> Serve(SessionPtr, WriterPtr w, RequestPtr r) override {
    EXPECT_TRUE(w->canHijack());
    auto h = co_await w->hijack();
    EXPECT_TRUE(h.has_value());
    // `buffered` holds bytes already read past the request's headers. They are no longer on the
    // stream, so dropping them here would lose client data.
    if (h) {
      (void)co_await h->stream->write("RAW " + h->buffered);
      (void)h->stream->close();
    }
    // Reports the request as answered, so the chain doesn't go on to the recorder with a
    // connection that is already closed.
    co_return Served{ResponseSent, w, r};
  }
};

TEST(RelayHandlers, HijackThroughTheCountingWriter) {
  auto recorder = std::make_shared<RecordingHandler>();
  withServer({std::make_shared<Hijacker>()}, recorder, [&](RelayTestServer& server) -> Task<void> {
    // With no Content-Length, "after" isn't a body but bytes beyond the request. The exact match
    // also shows that no status line or header was added to the hijacked stream.
    auto reply = co_await server.exchange("GET / HTTP/1.1\r\nHost: site.test\r\n\r\nafter");
    EXPECT_EQ(reply, "RAW after");
  });
}

}  // namespace
}  // namespace qrytide::relay
