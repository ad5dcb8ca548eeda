/*
 * Checks the router, the method filter, redirects and the two ways of finding a content type,
 * without sockets or a server. A request built by makeRequest goes through serve, which runs the
 * handler to its end and returns the recorded reply. Handlers built by named answer with their own
 * name, so the body shows which route was chosen. Most of the tests are tables of inputs and
 * outcomes, and they share no state.
 */
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include "platform/http/file_server.h"
#include "platform/http/reply.h"
#include "support/http_recorder.h"

namespace qrytide::platform::http {
namespace {

using testing::ResponseRecorder;
using testing::runLoop;

// The target must be one that parses, since its parsed form is taken without a check. The host is
// set apart from the target because the router matches on it too.
Request makeRequest(std::string method, std::string host, std::string target) {
  Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  r.requestUri = target;
  r.url = *parseRequestUri(target);
  r.body = std::make_shared<StringBody>("");
  return r;
}

// The coroutine reads name out of the lambda's own capture, so the handler has to stay alive until
// its task has finished.
HandlerPtr named(std::string name) {
  return handlerFunc([name](ResponseWriter& w, Request&) -> Task<Status> { co_return co_await w.write(name); });
}

// Takes the handler by reference, so a ServeMux on the test's stack can be served directly.
ResponseRecorder serve(Handler& h, Request r) {
  ResponseRecorder rec;
  auto st = runLoop(h.serveHttp(rec, r));
  EXPECT_TRUE(st) << st.error().message();
  return rec;
}

TEST(ServeMux, RoutesByLongestPatternAndRedirects) {
  ServeMux mux;
  // A pattern ending in a slash covers the whole tree below it, so "/" catches what no longer
  // pattern takes. One without a final slash, such as "/exact", matches that path alone.
  ASSERT_TRUE(mux.handle("/", named("root")));
  ASSERT_TRUE(mux.handle("/api/client/", named("unknown")));
  ASSERT_TRUE(mux.handle("/api/client/v1.0/ping", named("ping")));
  ASSERT_TRUE(mux.handle("/sub/", named("sub")));
  ASSERT_TRUE(mux.handle("/exact", named("exact")));
  // A pattern that does not begin with a slash starts with a host and applies to requests for that
  // host only.
  ASSERT_TRUE(mux.handle("api.test/hosted/", named("hosted")));

  struct Case {
    std::string method, host, target;
    int code;
    std::string body;
    std::string location;
  };
  // The end that the link bodies share; a row adds the opening tag with its own address.
  const std::string moved = "Moved Permanently</a>.\n\n";
  // "/exact/" falls to the root because "/exact" covers no tree, while "/sub" is sent on to
  // "/sub/" with its query kept. The "&" is escaped in the HTML link but not in Location, and POST
  // gets the redirect without a body. Paths are cleaned first: "//a/../exact" becomes "/exact",
  // and "/a/./b/" keeps its final slash. The port in "api.test:8080" plays no part in matching the
  // host.
  const Case cases[] = {
      {"GET", "x.test", "/api/client/v1.0/ping", 200, "ping", ""},
      {"GET", "x.test", "/api/client/v1.0/ping/", 200, "unknown", ""},
      {"GET", "x.test", "/api/client/nothing", 200, "unknown", ""},
      {"GET", "x.test", "/exact", 200, "exact", ""},
      {"GET", "x.test", "/exact/", 200, "root", ""},
      {"GET", "x.test", "/sub/deep/er", 200, "sub", ""},
      {"GET", "x.test", "/sub", 301, "<a href=\"/sub/\">" + moved, "/sub/"},
      {"GET", "x.test", "/sub?a=1&b=2", 301, "<a href=\"/sub/?a=1&amp;b=2\">" + moved, "/sub/?a=1&b=2"},
      {"POST", "x.test", "/sub", 301, "", "/sub/"},
      {"GET", "x.test", "//a/../exact", 301, "<a href=\"/exact\">" + moved, "/exact"},
      {"GET", "x.test", "/a/./b/", 301, "<a href=\"/a/b/\">" + moved, "/a/b/"},
      {"GET", "x.test", "/sp%20ace/..", 301, "<a href=\"/\">" + moved, "/"},
      {"GET", "api.test:8080", "/hosted/x", 200, "hosted", ""},
      {"GET", "other.test", "/hosted/x", 200, "root", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + " " + c.target);
    auto rec = serve(mux, makeRequest(c.method, c.host, c.target));
    EXPECT_EQ(rec.code, c.code);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.sentHeader.get("Location"), c.location);
  }
}

TEST(ServeMux, NotFoundAndRoutesAddedWhileServing) {
  ServeMux mux;
  auto rec = serve(mux, makeRequest("GET", "x", "/late"));
  EXPECT_EQ(rec.code, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
  EXPECT_EQ(rec.sentHeader.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sentHeader.get("X-Content-Type-Options"), "nosniff");

  // The same mux has already answered 404 for this path, so that miss must not be remembered.
  ASSERT_TRUE(mux.handle("/late", named("late")));
  EXPECT_EQ(serve(mux, makeRequest("GET", "x", "/late")).body, "late");
}

TEST(ServeMux, RefusesBadRegistrations) {
  ServeMux mux;
  ASSERT_TRUE(mux.handle("/a", named("a")));
  // A repeated pattern is an error even with a different handler; the refusals come back as
  // results and are not thrown.
  EXPECT_EQ(mux.handle("/a", named("b")).error().message(), "http: multiple registrations for /a");
  EXPECT_EQ(mux.handle("", named("b")).error().message(), "http: invalid pattern");
  EXPECT_EQ(mux.handle("/b", nullptr).error().message(), "http: nil handler");
}

TEST(ServeMux, MethodFilterAnswers405WithoutBody) {
  // Case is ignored on both sides: the list says "post" and the request says "POST", and a
  // request's "get" matches the list's "GET".
  auto h = allowMethods({"GET", "post"}, named("ok"));
  struct Case {
    std::string method;
    int code;
    std::string body;
  } cases[] = {{"GET", 200, "ok"}, {"get", 200, "ok"}, {"POST", 200, "ok"}, {"DELETE", 405, ""}};
  for (const auto& c : cases) {
    auto rec = serve(*h, makeRequest(c.method, "x", "/"));
    EXPECT_EQ(rec.code, c.code) << c.method;
    EXPECT_EQ(rec.body, c.body) << c.method;
  }
}

// A relative target replaces what follows the last slash of the request path: "c" from "/a/b"
// gives "/a/c", and "../c?x=1" from "/a/b/" climbs one folder to the same place. A target with a
// scheme is passed on as it is, blank included. Bytes outside ASCII are percent-escaped in
// lower-case hex, in path and query alike.
TEST(Redirect, ResolvesRelativeTargetsAgainstTheRequestPath) {
  struct Case {
    std::string path, target, location;
  } cases[] = {
      {"/a/b", "c", "/a/c"},
      {"/a/b/", "../c?x=1", "/a/c?x=1"},
      {"/a/b", "/two-factor/otp/", "/two-factor/otp/"},
      {"/a", "https://other.test/x y", "https://other.test/x y"},
      {"/a", "/caf\xC3\xA9?q=\xC3\xBF", "/caf%c3%a9?q=%c3%bf"},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec;
    auto r = makeRequest("GET", "x", c.path);
    ASSERT_TRUE(runLoop(redirect(rec, r, c.target, 302)));
    EXPECT_EQ(rec.code, 302);
    EXPECT_EQ(rec.sentHeader.get("Location"), c.location) << c.target;
  }
  // A handler that chose a Content-Type gets no link body.
  ResponseRecorder rec;
  // The type has to be set before redirect runs, as its presence is what suppresses the body.
  rec.header().set("Content-Type", "text/plain");
  auto r = makeRequest("GET", "x", "/");
  ASSERT_TRUE(runLoop(redirect(rec, r, "/x", 301)));
  EXPECT_EQ(rec.body, "");
  EXPECT_EQ(rec.sentHeader.get("Content-Type"), "text/plain");
}

// Signatures that hold zero bytes are given with an explicit length, since a plain literal would
// end at the first zero. Without a signature the answer depends on the bytes: readable text, and
// empty input too, is text/plain, while control bytes such as 00 01 02 make it
// application/octet-stream.
TEST(DetectContentType, RecognisesCommonSignatures) {
  struct Case {
    std::string data, type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<a", "text/plain; charset=utf-8"},  // a tag needs a following blank or '>'
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
      // Blanks before the one signature that skips them; signatures that
      // share a first byte.
      {" \t\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"\xFF\xFEh\0i\0", "text/plain; charset=utf-16le"},
      {std::string("\0\0\x01\0", 4), "image/x-icon"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.data;
}

// The extension runs from the last dot after the last slash and has to match in full:
// "archive.tar.gz" is looked up as gz, and "woff22" is not taken for "woff2". A zero byte at the
// end counts as part of the name, so "x.js" followed by one has no type. Unknown extensions give
// an empty string, not a default type.
TEST(TypeByExtension, LooksUpTheLastExtensionInAnyCase) {
  struct Case {
    std::string name, type;
  } cases[] = {
      {"style.css", "text/css; charset=utf-8"},
      {"/a/b/PHOTO.JPeG", "image/jpeg"},
      {"font.woff2", "font/woff2"},  // one extension the prefix of another
      {"font.woff", "font/woff"},
      {"archive.tar.gz", "application/gzip"},
      {"x.avif", "image/avif"},      // the first and last of the table
      {"x.xml", "text/xml; charset=utf-8"},
      {"noextension", ""},
      {"trailing.", ""},
      {"dir.css/file", ""},          // a dot in a folder's name only
      {"x.woff22", ""},
      {"x.cssextra", ""},            // longer than any extension
      {std::string("x.js\0", 5), ""},
      {"x.bin", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace qrytide::platform::http
