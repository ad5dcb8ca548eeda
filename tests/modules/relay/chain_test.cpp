/*
 * Runs a relay Chain with scripted handlers and compares what reaches the client with what lands
 * in trace.log. The helper serve() carries the usual flow: it points the log at a temporary
 * folder, wraps a ResponseRecorder as the writer, runs the chain to its end and hands back the
 * recorder and the log text together. FakeHandler plays the handler under study, and a Probe
 * placed behind it shows whether the chain went on and with which pointers. Cases that need a
 * failing writer or no writer call Chain::Serve directly, after setting up the log in the same
 * way. The last two tests leave the chain aside and check the counting writer, the result names
 * and the session's values.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "modules/relay/relay.h"
#include "modules/trace/trace.h"
#include "support/async.h"
#include "support/http_recorder.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qrytide::relay {
namespace {

using testing::ResponseRecorder;
using testing::runLoop;
using testing::TempDir;

// Returns a configured result, optionally with a null writer or request,
// after writing `body` (when not empty) and optionally throwing.
class FakeHandler : public Handler {
 public:
  FakeHandler(ServeResponse result, bool nullWriter = false, bool nullRequest = false)
      : result(result), nullWriter(nullWriter), nullRequest(nullRequest) {}
  std::string_view Name() const override { return "fake"; }
  // The steps run in a fixed order: status, body, throw, return. Because the throw comes after the
  // write, a case can have bytes on their way to the client before the handler fails.
  Task<Served> Serve(SessionPtr, WriterPtr w, RequestPtr r) override {
    // Zero means that no status is sent explicitly. The 120-byte failure case relies on this: it
    // writes just a body and ends with code 200.
    if (status) w->writeHeader(status);
    if (!body.empty()) (void)co_await w->write(body);
    if (throws) throw std::runtime_error("boom");
    // The real writer was used above even when null is returned here, so a case can combine a body
    // already written with a nil writer in the result.
    co_return Served{result, nullWriter ? nullptr : w, nullRequest ? nullptr : r};
  }
  ServeResponse result;
  bool nullWriter, nullRequest;
  int status = 0;
  std::string body;
  bool throws = false;
};

// Records whether it ran and what it got; lets the request pass.
class Probe : public Handler {
 public:
  std::string_view Name() const override { return "probe"; }
  Task<Served> Serve(SessionPtr, WriterPtr w, RequestPtr r) override {
    // The pointers are compared with null but not used, so the probe can also run behind a handler
    // that returned null. Both got flags stay false when it did not run, so they say something
    // only together with ran.
    ran = true;
    gotWriter = w != nullptr;
    gotRequest = r != nullptr;
    co_return Served{ResponseContinue, w, r};
  }
  bool ran = false, gotWriter = false, gotRequest = false;
};

// A writer whose Close fails, to see the chain log it.
class CloseFails : public ResponseWriterCloser {
 public:
  explicit CloseFails(ResponseRecorder& rec) : rec_(rec) {}
  http::Header& header() override { return rec_.header(); }
  void writeHeader(int s) override { rec_.writeHeader(s); }
  Task<platform::Status> write(std::span<const std::byte> d) override { return rec_.write(d); }
  Task<platform::Status> flush() override { return rec_.flush(); }
  // This text comes back in the log line "error received close broke". The other calls pass
  // through to the recorder or do nothing, so Close is the one step that fails by itself.
  Task<platform::Status> Close() override { co_return platform::fail("close broke"); }
  // Reports no bytes whatever was written, so the chain cannot learn from this count that a
  // response went out.
  std::int64_t NumWritten() const override { return 0; }
  void Reset() override {}

 private:
  ResponseRecorder& rec_;
};

// What one pass through the chain leaves behind. The log is kept as text, so it can be examined
// after the temporary folder of serve() has gone out of scope.
struct Run {
  ResponseRecorder rec;
  std::string log;
};

// Serves one request through the chain with trace.log at `level`.
Run serve(const Chain& chain, int level = trace::kDebug, std::optional<http::Request> request = std::nullopt,
          bool nullRequest = false) {
  TempDir dir;
  // The chain is given no log handle, so the log has to be set up before Serve runs. A fresh
  // folder for each call keeps the lines of one case out of the next one's checks.
  EXPECT_TRUE(trace::Init(dir.str(), level));
  Run run;
  auto session = std::make_shared<Session>(1, "tcp:site.test:80", "10.0.0.1:5000");
  auto req = request ? std::make_shared<http::Request>(std::move(*request))
                     : std::make_shared<http::Request>(http::Request::make("GET", "http://site.test/x").value());
  // The wrapper writes through to run.rec, which is why run is created first and why the tests can
  // read the status and body from the returned recorder.
  auto w = ResponseWriter::wrap(run.rec);
  auto result = runLoop(chain.Serve(session, w, nullRequest ? nullptr : req));
  // Holds for each test that goes through this helper: the chain answers ResponseSent even if its
  // handlers returned an error, threw or were absent, because it then sends a response of its own.
  EXPECT_EQ(result, ResponseSent);
  run.log = testing::readFile(dir.file("trace.log"));
  return run;
}

using testing::contains;

// Pairs a FakeHandler with a Probe and goes through the result values, with and without null
// pointers. Continue and error let the probe run even when it gets null. Failure, updated and
// unknown values are logged as unexpected and also go on, but a null writer or request alongside
// failure or updated breaks the loop. ResponseSent ends it in each case.
TEST(RelayChain, ResultsWithNullAndNonNullWriterAndRequest) {
  struct Case {
    ServeResponse result;
    bool nullWriter, nullRequest;
    bool probeRuns;
    int code;
    std::string line;
  };
  // Continue from both handlers means that the loop runs out without a response, so this line
  // comes with the 503 fallback.
  const std::string cont = "[chain] exited loop with no *actual* response sent";
  const std::string breakOut = "[ERROR] 10.0.0.1:5000: [chain] breaking out of processing-loop, nil writer|reader...";
  const Case cases[] = {
      {ResponseContinue, false, false, true, 503, cont},
      {ResponseContinue, true, true, true, 503, cont},
      {ResponseError, false, false, true, 503, "[ERROR] 10.0.0.1:5000: [chain] handler returned an error"},
      {ResponseError, true, false, true, 503, "[ERROR] 10.0.0.1:5000: [chain] handler returned an error"},
      {ResponseSent, false, false, false, 200, "[DEBUG] 10.0.0.1:5000: [fake] sent response and wrote 2 bytes"},
      {ResponseSent, false, true, false, 200, "[DEBUG] 10.0.0.1:5000: [fake] sent response and wrote 2 bytes"},
      {ResponseSent, true, false, false, 200,
       "[WARN] 10.0.0.1:5000: [chain] handler fake returned ResponseSent with nil writer"},
      {ResponseFailure, false, false, true, 503, "[ERROR] 10.0.0.1:5000: [chain] unexpected state 0:failure returned"},
      {ResponseUpdated, false, false, true, 503, "[ERROR] 10.0.0.1:5000: [chain] unexpected state 4:updated returned"},
      {ResponseUpdated, false, true, false, 503, breakOut},
      {ResponseFailure, true, false, false, 503, breakOut},
      {static_cast<ServeResponse>(9), false, false, true, 503,
       "[chain] unexpected state 9:unknown response return value returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.result)) + (c.nullWriter ? " nil writer" : "") +
                 (c.nullRequest ? " nil request" : ""));
    auto fake = std::make_shared<FakeHandler>(c.result, c.nullWriter, c.nullRequest);
    // Just the sent cases get a body. The others expect the 503 fallback with an empty body, which
    // bytes written earlier would spoil. The two letters are the "wrote 2 bytes" of the expected
    // log lines.
    if (c.result == ResponseSent) fake->body = "hi";
    auto probe = std::make_shared<Probe>();
    Chain chain;
    chain.Add(fake);
    chain.Add(nullptr);  // ignored
    chain.Add(probe);
    // Three calls to Add but a length of 2: the null handler is dropped on adding, not skipped
    // while serving.
    EXPECT_EQ(chain.Len(), 2u);
    auto run = serve(chain);
    EXPECT_EQ(probe->ran, c.probeRuns);
    // The probe's flags are compared with what the fake returned, which shows that the chain hands
    // on a null pointer as it is and does not put the earlier one back.
    if (c.probeRuns) {
      EXPECT_EQ(probe->gotWriter, !c.nullWriter);
      EXPECT_EQ(probe->gotRequest, !c.nullRequest);
    }
    EXPECT_EQ(run.rec.code, c.code);
    if (c.code == 503) {
      EXPECT_EQ(run.rec.body, "");  // the fallback has no body
    }
    EXPECT_TRUE(contains(run.log, c.line)) << run.log;
    EXPECT_TRUE(contains(run.log, "[DEBUG] 10.0.0.1:5000: [chain] started"));
    // A regular expression is used because the time taken varies from run to run. The dots and
    // brackets are escaped, while the result name goes in as it is, since these names hold just
    // letters and spaces.
    EXPECT_TRUE(std::regex_search(run.log, std::regex("10\\.0\\.0\\.1:5000: \\[fake\\] executed in [0-9]+ms and returned '" +
                                                      std::string(String(c.result)) + "'")));
    // The last non-null request is dumped, on every path.
    EXPECT_TRUE(contains(run.log, "10.0.0.1:5000: [chain] http request dump:\nGET /x HTTP/1.1\r\nHost: site.test\r\n"));
    // ends_with also proves that nothing is logged after this line, so a step added behind it in
    // the chain would fail here.
    EXPECT_TRUE(run.log.ends_with("[DEBUG] 10.0.0.1:5000: [chain] finished\n")) << run.log;
  }
}

TEST(RelayChain, FallbackAndCloseErrors) {
  {
    SCOPED_TRACE("an error status written before ResponseError stays");
    auto fake = std::make_shared<FakeHandler>(ResponseError);
    // The fake sends a status but no body, so a check for written bytes alone would not notice
    // that the response has begun. The recorder must still show 401 and not the fallback's 503.
    fake->status = 401;
    Chain chain;
    chain.Add(fake);
    auto run = serve(chain);
    EXPECT_EQ(run.rec.code, 401);
  }
  {
    SCOPED_TRACE("empty chain, no request");
    // With a null request from the start there is no earlier one to dump, so the log says that the
    // dump was skipped. The fallback needs just the writer and is still sent.
    auto run = serve(Chain{}, trace::kDebug, std::nullopt, true);
    EXPECT_EQ(run.rec.code, 503);
    EXPECT_TRUE(contains(run.log, "10.0.0.1:5000: [chain] request dump skipped (nil request)"));
    EXPECT_TRUE(contains(run.log, "[chain] finished"));
  }
  {
    SCOPED_TRACE("no writer at all");
    Chain chain;
    TempDir dir;
    ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
    auto req = std::make_shared<http::Request>(http::Request::make("GET", "http://site.test/").value());
    // Called directly because serve() supplies a writer in each case. The result is left
    // unchecked; the log line is what counts. The "a:1" in it is the session's third argument.
    runLoop(chain.Serve(std::make_shared<Session>(1, "t", "a:1"), WriterPtr(), req));
    EXPECT_TRUE(contains(testing::readFile(dir.file("trace.log")),
                    "[ERROR] a:1: [chain] cannot send fallback response, response writer is nil"));
  }
  {
    SCOPED_TRACE("close errors after a sent response and after the fallback");
    // The two results reach Close by different ways: ResponseSent closes after the handler's
    // response, ResponseContinue after the fallback. The log prefix tells which of them failed.
    for (auto result : {ResponseSent, ResponseContinue}) {
      TempDir dir;
      ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
      ResponseRecorder rec;
      Chain chain;
      chain.Add(std::make_shared<FakeHandler>(result));
      auto req = std::make_shared<http::Request>(http::Request::make("GET", "http://site.test/").value());
      runLoop(chain.Serve(std::make_shared<Session>(1, "t", "a:1"), std::make_shared<CloseFails>(rec), req));
      auto log = testing::readFile(dir.file("trace.log"));
      // After ResponseSent the line has no address prefix.
      EXPECT_TRUE(contains(log, result == ResponseSent ? "[ERROR] [chain] error received close broke"
                                                  : "[ERROR] a:1: [chain] error received close broke"))
          << log;
    }
  }
}

// An exception thrown in a handler ends the loop but does not leave the chain. The bytes sent so
// far decide the status: after 120 bytes the 200 has gone out and stays, with 0 bytes the client
// gets 500.
TEST(RelayChain, FailureInsideAHandler) {
  struct Case {
    std::string name;
    std::string body;  // written before the failure
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"after 120 bytes the status stays", std::string(120, 'a'), 200,
       "[ERROR] 10.0.0.1:5000: [chain] recovered from panic in Chain.Serve(), bytes served 120, error - boom"},
      {"before any byte: 500", "", 500,
       "[ERROR] 10.0.0.1:5000: [chain] recovered from panic in Chain.Serve(), bytes served 0, error - boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeHandler>(ResponseSent);
    fake->body = c.body;
    // The configured ResponseSent is not reached, since the throw comes before the return. The
    // recovery must work without a result from the handler.
    fake->throws = true;
    auto probe = std::make_shared<Probe>();
    Chain chain;
    chain.Add(fake);
    chain.Add(probe);
    auto run = serve(chain);
    EXPECT_FALSE(probe->ran);
    EXPECT_EQ(run.rec.code, c.code);
    EXPECT_EQ(run.rec.body, c.body);
    // The position is kept so that the next check can search from there: the dump has to come
    // after the recovery line, not just somewhere in the log.
    auto at = run.log.find(c.line);
    ASSERT_NE(at, std::string::npos) << run.log;
    // The dump and the last line still follow.
    EXPECT_NE(run.log.find("[chain] http request dump:", at), std::string::npos);
    EXPECT_TRUE(run.log.ends_with("[chain] finished\n"));
  }
  {
    SCOPED_TRACE("a handler without the writer it needs");
    // The fake ahead of it returns ResponseContinue with a null writer, so requireWriterAndRequest
    // throws here. Its message begins with the name passed in, hence "needy:" in the expected
    // line.
    struct NeedsWriter : Handler {
      std::string_view Name() const override { return "needy"; }
      Task<Served> Serve(SessionPtr, WriterPtr w, RequestPtr r) override {
        requireWriterAndRequest(Name(), w, r);
        co_return Served{ResponseSent, w, r};
      }
    };
    Chain needy;
    needy.Add(std::make_shared<FakeHandler>(ResponseContinue, true));
    needy.Add(std::make_shared<NeedsWriter>());
    auto run = serve(needy);
    EXPECT_EQ(run.rec.code, 500);  // on the last non-null writer
    EXPECT_TRUE(contains(run.log, "bytes served 0, error - needy: nil writer or request")) << run.log;
  }
}

// Uses an empty chain for most cases, since the dump is written even without a handler. The checks
// cover what is left out, what is cut and how the rest is escaped.
TEST(RelayChain, RequestDump) {
  auto posted = [](std::string type, std::string body) {
    auto r = http::Request::make("POST", "http://site.test/auth", body).value();
    r.header.set("Content-Type", type);
    return r;
  };
  // The headers are set in another order than the dump lists them: Cookie is set after
  // Proxy-Authorization but expected before it. The expected text thus fixes the sorted order of
  // names, with Host in front.
  auto secret = http::Request::make("PUT", "http://site.test/up?x=1", "hello body").value();
  secret.header.set("Authorization", "Basic dXNlcjpwYXNz");
  secret.header.set("Proxy-Authorization", "Basic cHJveHk=");
  secret.header.set("Cookie", "QRYTIDE_SESSION=abc");
  secret.header.set("X-Other", "kept");
  {
    SCOPED_TRACE("credentials and cookies omitted, body shown");
    auto run = serve(Chain{}, trace::kDebug, secret);
    EXPECT_TRUE(contains(run.log,
                    "[chain] http request dump:\nPUT /up?x=1 HTTP/1.1\r\nHost: site.test\r\n"
                    "Authorization: [omitted]\r\nCookie: [omitted]\r\nProxy-Authorization: [omitted]\r\n"
                    "X-Other: kept\r\n\r\nhello body\n"))
        << run.log;
    // The values are searched for separately, so that the test also fails if one turns up
    // elsewhere in the log beside the omitted header.
    EXPECT_FALSE(contains(run.log, "dXNlcjpwYXNz"));
    EXPECT_FALSE(contains(run.log, "abc"));
  }
  // The third type mixes upper and lower case and has a space before the semicolon, so the match
  // has to ignore case, spaces and parameters to find the form type.
  for (auto type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                    "Application/X-WWW-Form-Urlencoded ; charset=utf-8"}) {
    SCOPED_TRACE(type);
    auto run = serve(Chain{}, trace::kDebug, posted(type, "user=a&password=hunter2"));
    EXPECT_TRUE(contains(run.log, "[form body omitted]")) << run.log;
    EXPECT_FALSE(contains(run.log, "hunter2"));
  }
  {
    SCOPED_TRACE("a large body is cut");
    // The body is four bytes over the limit: 8192 times "b", then "TAIL". The first 8192 bytes
    // must appear in full, followed by the mark on a line of its own.
    auto run = serve(Chain{}, trace::kDebug, posted("text/plain", std::string(kDumpBodyLimit, 'b') + "TAIL"));
    EXPECT_TRUE(contains(run.log, std::string(kDumpBodyLimit, 'b') + "\n[body cut at 8192 bytes]")) << run.log.size();
    EXPECT_FALSE(contains(run.log, "TAIL"));
  }
  {
    SCOPED_TRACE("control characters in the body and the head are escaped");
    // A raw line break here would start a new log line that looks like a real error entry. The
    // dump must show it as a backslash and the letter n instead, which keeps the text on one line.
    auto forged = posted("text/plain", "a\n2026/01/01 00:00:00 [ERROR] FORGED");
    forged.header.set("X-Forwarded-User", "mallory\x1b[2J");
    auto run = serve(Chain{}, trace::kDebug, forged);
    EXPECT_TRUE(contains(run.log, "X-Forwarded-User: mallory\\x1b[2J\r\n")) << run.log;
    EXPECT_TRUE(contains(run.log, "\r\n\r\na\\n2026/01/01 00:00:00 [ERROR] FORGED\n")) << run.log;
    EXPECT_FALSE(contains(run.log, "\n2026/01/01 00:00:00 [ERROR] FORGED")) << run.log;
  }
  {
    SCOPED_TRACE("no dump at info level");
    auto fake = std::make_shared<FakeHandler>(ResponseError);
    Chain chain;
    chain.Add(fake);
    // The same request as in the first case, but at info level. The handler's error is still
    // logged, so the missing dump is due to the level and not to an empty log.
    auto run = serve(chain, trace::kInfo, secret);
    EXPECT_TRUE(contains(run.log, "[chain] handler returned an error"));
    EXPECT_FALSE(contains(run.log, "dump")) << run.log;
    EXPECT_FALSE(contains(run.log, "hello body"));
  }
}

// A platform writer whose writes of more than 4 bytes fail after taking half.
class FailingWriter : public ResponseRecorder {
 public:
  // With "abcdef", 6 bytes, the first 3 are passed on and then the write fails. After an earlier
  // "ab" the recorder therefore holds "ababc".
  Task<platform::Status> write(std::span<const std::byte> data) override {
    if (data.size() <= 4) co_return co_await ResponseRecorder::write(data);
    (void)co_await ResponseRecorder::write(data.first(data.size() / 2));
    co_return platform::fail("broken pipe");
  }
};

TEST(RelayChain, CountingWriter) {
  runLoop([]() -> Task<void> {
    ResponseRecorder rec;
    auto w = ResponseWriter::wrap(rec);
    // Set before writeHeader, because the check below looks at the header as it was sent with the
    // status.
    w->header().set("X-A", "1");
    w->writeHeader(201);
    EXPECT_TRUE(co_await w->write("hello"));
    // An empty write succeeds and adds nothing, so the count stays at the 5 bytes of "hello".
    EXPECT_TRUE(co_await w->write(""));
    EXPECT_EQ(w->NumWritten(), 5);
    EXPECT_EQ(rec.code, 201);
    EXPECT_EQ(rec.sentHeader.get("X-A"), "1");
    EXPECT_EQ(rec.body, "hello");
    w->Reset();
    EXPECT_EQ(w->NumWritten(), 0);
    EXPECT_TRUE(co_await w->Close());
    EXPECT_FALSE(w->canHijack());
    auto h = co_await w->hijack();
    // The CO_ form is needed because gtest's own ASSERT macros expand to a plain return, which a
    // coroutine may not contain. Stopping here matters, as the next line reads the error.
    CO_ASSERT_TRUE(!h);
    EXPECT_EQ(h.error().message(), "underlying response writer cannot be hijacked");

    FailingWriter failing;
    auto fw = ResponseWriter::wrap(failing);
    EXPECT_TRUE(co_await fw->write("ab"));
    EXPECT_FALSE(co_await fw->write("abcdef"));  // partly written, not counted
    EXPECT_EQ(fw->NumWritten(), 2);
    EXPECT_EQ(failing.body, "ababc");
  }());
}

TEST(RelayChain, ResultTextsAndSessionValues) {
  // The values 7 and -1 have no name of their own and share one text, so String gives an answer
  // for numbers outside the enumeration too.
  const std::pair<int, std::string_view> texts[] = {{0, "failure"}, {1, "error"},    {2, "sent"},
                                                    {3, "continue"}, {4, "updated"}, {7, "unknown response return value"},
                                                    {-1, "unknown response return value"}};
  for (auto [v, text] : texts) EXPECT_EQ(String(static_cast<ServeResponse>(v)), text) << v;

  Session s(42, "tcp:site.test:80", "1.2.3.4:999");
  s.SetValue("n", 7);
  s.SetValue("s", std::string("text"));
  // A value of another type reads as an empty string, just like a missing key, and does not throw.
  // Callers who must tell the two apart need GetValue, as below.
  EXPECT_EQ(s.GetString("n"), "");
  EXPECT_EQ(s.GetString("missing"), "");
  EXPECT_EQ(s.GetString("s"), "text");
  EXPECT_EQ(std::any_cast<int>(s.GetValue("n")), 7);
  EXPECT_FALSE(s.GetValue("missing").has_value());
  s.SetValue("s", std::string("again"));
  EXPECT_EQ(s.GetString("s"), "again");
}

}  // namespace
}  // namespace qrytide::relay
