/*
 * Checks the HTTP/1.1 reader and writer on strings held in memory, with no socket involved.
 * Requests go through writeRequest into a string that is compared byte for byte, and one of them
 * is parsed back by readRequest; responses go through ResponseReader, whose raw bytes must match
 * what arrived. bytesSource cuts the input into reads of a chosen size, so the same message meets
 * the parser with different boundaries. runLoop drives each coroutine to its end before the test
 * looks at the result.
 */
#include "platform/http/wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/async.h"

namespace qrytide::platform::http {
namespace {

using testing::runLoop;

// A source over fixed bytes, handing out at most `step` bytes per read.
WireSource bytesSource(std::string data, std::size_t step) {
  // Text and position sit behind a shared_ptr, so a copy of the returned callable goes on from the
  // same place instead of starting over.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, step](std::span<std::byte> buf) -> Task<Result<std::size_t>> {
    auto& [bytes, at] = *state;
    // The end is an EofError, not a count of zero; empty data reports it on the first read.
    if (at == bytes.size()) co_return fail(EofError());
    // With 10 bytes left, a step of 7 and a buffer of 64, two reads give 7 and then 3 bytes.
    std::size_t n = std::min({buf.size(), step, bytes.size() - at});
    std::memcpy(buf.data(), bytes.data() + at, n);
    at += n;
    co_return n;
  };
}

Task<std::string> written(Request& r, Status* st = nullptr) {
  std::string out;
  // The sink holds a reference to out, which lives in this coroutine's frame until writeRequest
  // has finished.
  auto s = co_await writeRequest(r, [&out](std::string_view b) -> Task<Status> {
    out += b;
    co_return ok();
  });
  if (st) *st = s;
  co_return out;
}

Request make(std::string method, std::string_view url, std::string body, std::int64_t length) {
  auto r = Request::make(std::move(method), url, std::move(body)).value();
  // Set after the body so that the two can disagree: -1 stands for an unknown length and leads to
  // chunked framing, and 5 with a 3-byte body provokes the mismatch error.
  r.contentLength = length;
  return r;
}

TEST(HttpWire, WritesRequestsAsAClientSendsThem) {
  struct Case {
    std::string name;
    Request request;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto r = make("GET", "http://site.test/a%20b?q=1", "", 0);
    r.header.add("X-B", "2");
    r.header.add("Accept", "*/*");
    r.header.add("User-Agent", "curl/8");
    r.header.add("Content-Length", "0");  // the framing is the writer's own
    cases.push_back({"get", r,
                     "GET /a%20b?q=1 HTTP/1.1\r\nHost: site.test\r\nUser-Agent: curl/8\r\nAccept: */*\r\nX-B: 2\r\n\r\n"});
  }
  cases.push_back({"post with length", make("POST", "http://site.test/up", "hello", 5),
                   "POST /up HTTP/1.1\r\nHost: site.test\r\nContent-Length: 5\r\n\r\nhello"});
  cases.push_back({"empty post", make("POST", "http://site.test/", "", 0),
                   "POST / HTTP/1.1\r\nHost: site.test\r\nContent-Length: 0\r\n\r\n"});
  cases.push_back({"unknown length", make("PUT", "http://site.test/x", "abc", -1),
                   "PUT /x HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
  for (auto& c : cases) {
    EXPECT_EQ(runLoop(written(c.request)), c.want) << c.name;
  }

  Status st;
  auto shortBody = make("POST", "http://site.test/", "abc", 5);
  (void)runLoop(written(shortBody, &st));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http: ContentLength=5 with Body length 3");
}

Task<std::string> bodyOf(Request& r) {
  auto b = co_await readAll(*r.body);
  // An error becomes part of the text, so a failed read shows up in the comparison with its
  // message.
  co_return b ? *b : "error: " + b.error().message();
}

TEST(HttpWire, ReadsBackWhatItWrote) {
  // A long header and a chunked body through a small buffer: the header
  // grows the buffer, the body streams.
  auto original = make("POST", "http://site.test/p?x=%2F", std::string(5000, 'b'), -1);
  original.header.add("Cookie", std::string(300, 'c'));
  original.header.add("Content-Type", "text/plain");
  std::string wire = runLoop(written(original));
  // Reads of 7 bytes split lines and chunks at odd places. The message is longer than 4096 bytes,
  // so even the large step needs more than one read.
  for (std::size_t step : {std::size_t(7), std::size_t(4096)}) {
    auto r = runLoop(readRequest(bytesSource(wire, step), 64));
    ASSERT_TRUE(r) << r.error().message();
    auto& req = **r;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.requestUri, "/p?x=%2F");
    EXPECT_EQ(req.url.path, "/p");
    EXPECT_EQ(req.host, "site.test");
    EXPECT_EQ(req.proto, "HTTP/1.1");
    EXPECT_EQ(req.contentLength, -1);
    // Host has moved into req.host, and Transfer-Encoding was used up as framing; neither stays
    // among the header fields.
    EXPECT_FALSE(req.header.has("Host"));
    EXPECT_FALSE(req.header.has("Transfer-Encoding"));
    EXPECT_EQ(req.header.get("Cookie"), std::string(300, 'c'));
    EXPECT_EQ(runLoop(bodyOf(req)), std::string(5000, 'b'));
  }

  // The empty line that closes the header is missing, so the end of input here is unexpected
  // rather than an ordinary eof.
  auto cut = runLoop(readRequest(bytesSource("GET / HTTP/1.1\r\nHost: a\r\n", 100)));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorKind::unexpectedEof));
  auto bad = runLoop(readRequest(bytesSource("NOT A REQUEST\r\n\r\n", 100)));
  EXPECT_FALSE(bad);
}

TEST(HttpWire, AStoredChunkedBodyWhoseLastChunkArrivesWithTheHeaderWaitsForItsEnd) {
  // The header and the start of the last chunk come in one read: the parser
  // has taken the header and needs more, and must be fed more bytes, never
  // the same ones again.
  const std::string head = "PUT /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string rest;  // behind the header; its first four bytes come with it
    bool ok;
  };
  const Case cases[] = {
      {"the end comes in the next read", "0\r\n\r\n", true},
      {"the end never comes", "0\r\nx", false},
      {"a stray byte after the size", "0\r\n\xc8", false},
  };
  for (const auto& c : cases) {
    // A read can carry the header and four bytes more. In the first case that is "0\r\n\r", which
    // leaves the last "\n" for the next read; in the other two it is the whole input, so the next
    // read finds the end.
    auto r = runLoop(readRequest(bytesSource(head + c.rest, head.size() + 4)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto body = runLoop(readAll(*(*r)->body, 1 << 10));
    EXPECT_EQ(body.has_value(), c.ok) << c.name;
    if (body) EXPECT_EQ(*body, "") << c.name;
  }
}

Task<std::string> rawOf(ResponseReader& r, Status* st) {
  // The head comes first and then the body pieces until an error. A plain eof is the normal end
  // and leaves st alone; another error goes to st, and the bytes gathered so far are still
  // returned.
  std::string out = r.rawHead();
  for (;;) {
    auto b = co_await r.readRaw();
    if (!b) {
      if (!b.error().is(ErrorKind::eof)) *st = fail(b.error());
      co_return out;
    }
    out += *b;
  }
}

TEST(HttpWire, ReadsAResponseAsItArrived) {
  struct Case {
    std::string name;
    std::string input;
    bool toHead;
    int status;
    std::string want;  // the bytes kept
    bool cut = false;
  };
  const std::string chunked = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // "EXTRA" lies behind the final chunk and must not be kept. The head request case announces 10
  // body bytes that never follow, which toHead has to excuse, while "cut short" delivers 5 of its
  // 10 and must end in an error.
  const Case cases[] = {
      {"chunked", chunked + "EXTRA", false, 404, chunked},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\n" + chunked, false, 404, chunked},
      {"head request", head, true, 200, head},
      {"to the end of the stream", "HTTP/1.0 200 OK\r\n\r\nall of it", false, 200, "HTTP/1.0 200 OK\r\n\r\nall of it"},
      {"cut short", head + "12345", false, 200, head + "12345", true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t(3), std::size_t(4096)}) {
      auto r = runLoop(ResponseReader::read(bytesSource(c.input, step), c.toHead, 16));
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ((*r)->status(), c.status) << c.name;
      Status st;
      EXPECT_EQ(runLoop(rawOf(**r, &st)), c.want) << c.name << " step " << step;
      EXPECT_EQ(!st, c.cut) << c.name;
    }
  }
  auto r = runLoop(ResponseReader::read(bytesSource(chunked, 4096), false));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->reason(), "Not Found");
  EXPECT_EQ((*r)->header().get("Transfer-Encoding"), "chunked");
  EXPECT_EQ((*r)->rawHead(), "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");

  // A stream that ends before its first byte is an error too, since there is no response to
  // return.
  auto none = runLoop(ResponseReader::read(bytesSource("", 10), false));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::unexpectedEof));
}

}  // namespace
}  // namespace qrytide::platform::http
