/*
 * Drives the inspector through real exchanges and checks what it leaves behind: the list of
 * records, the files under the requests, response and assets folders, and the events sent to
 * live-feed subscribers. Most tests put a Relay at the head of a chain, send raw HTTP text through
 * a test server or a pipe, and then compare records with files. Replay tests hand a stored request
 * back to the rule's listener, so that it passes the chain again. The store, the settings, the
 * Broadcaster and the two hooks are shared by the whole process, so the fixture sets them up and
 * puts them back around each test. Coroutines run inside runLoop, and those still holding streams
 * have to be ended before it returns.
 */
#include "modules/inspector/inspector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "modules/inspector/capture_file.h"
#include "platform/http/server.h"
#include "platform/output.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "qrytide/config.h"
#include "platform/http/reply.h"
#include "support/async.h"
#include "support/http_recorder.h"
#include "support/stream_io.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/testcerts.h"
#include "support/text.h"

namespace qrytide::inspector {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::RecordingHandler;
using testing::RelayTestServer;
using testing::runLoop;

using testing::contains;

// Gives the permission bits alone. The struct starts zeroed and the result of stat is not looked
// at, so a missing file gives mode 0, which fails a comparison with 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Returns full paths, sorted because directory iteration has no fixed order. A folder that does
// not exist makes the iterator throw, which fails the test.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A live-feed subscriber: one end of a pipe, the other read line by line.
struct Feed {
  // The end handed to the Broadcaster. The test itself does not read or write it.
  platform::StreamPtr end;
  // Shared because a Feed is returned by value while the reading coroutine keeps appending. Both
  // hold the same vector, so the lines stay valid whichever of them goes first.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  // The reader is started before the subscription is made, so nothing sent from then on waits for
  // one. With read set to false nobody empties the pipe, which gives a subscriber whose writes get
  // stuck.
  static Task<Feed> subscribe(bool read = true) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ends = platform::makePipe(ex);
    auto a = ends.first;
    auto b = ends.second;
    Feed f{a};
    if (read) platform::spawn(ex, readLines(b, f.lines), "feed");
    co_await Broadcaster.Subscribe(a);
    f.other = b;
    co_return f;
  }
  // Stores the bytes of each successful read as one entry, without looking for newlines. Tests
  // that index lines by event therefore rely on an event arriving whole in one read, for which the
  // buffer has 64 KiB. A failed read, as after a close, ends the coroutine.
  static Task<void> readLines(platform::StreamPtr s, std::shared_ptr<std::vector<std::string>> lines) {
    std::string pending(1 << 16, '\0');
    for (;;) {
      auto n = co_await s->read(std::as_writable_bytes(std::span(pending)));
      if (!n) co_return;
      lines->push_back(pending.substr(0, *n));
    }
  }
  // Ends the subscription: the next event drops it. A subscriber must not
  // outlive its test's loop.
  Task<void> drop() {
    (void)other->close();
    // The content of this event does not matter. It is there to cause a write to the closed pipe,
    // since closing alone does not remove the subscriber.
    Event e;
    e.Type = "init";
    co_await Broadcaster.Send(e);
    co_await testing::yieldLoop(10);  // its failed write drops it
    end.reset();
    other.reset();
  }
  // An index past the end throws from at(). A line that does not decode is recorded as a failure,
  // but the event is still returned, so the caller's own checks run on what was filled in.
  Event event(std::size_t i) const {
    Event e;
    EXPECT_TRUE(json::decode(lines->at(i), e));
    return e;
  }
  // The test's end of the pipe. It is set after subscribing, and closing it is how a test makes
  // the subscriber fail.
  platform::StreamPtr other;
};

// Gives each test its own capture folders in a temporary directory and an empty store, and undoes
// the changes a test makes to settings and hooks.
class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Init, so that the folders are made below this test's own directory, where
    // folder() looks for them.
    DefaultConfig().DirPath = dir.str();
    ASSERT_TRUE(Init());
    ASSERT_TRUE(runLoop(Reset()));
    // Put back here because TearDown leaves it alone and one test shortens it to two seconds.
    Broadcaster.writeLimit = kSubscriberWriteLimit;
  }
  // The order matters. A test may leave a settings pointer to a clock on its stack, or hooks that
  // capture its locals by reference, and those are gone by now. They are replaced first, because
  // Reset deletes files through removeTree and would otherwise call into a dead frame.
  void TearDown() override {
    settings() = Settings{};
    removeTree = savedRemoveTree;
    beforeWrite = nullptr;
    (void)runLoop(Reset());
    // Comes after Reset, which works on the folders. Reset's result is ignored because a test may
    // already have called Close itself.
    Close();
  }
  std::string folder(const std::string& name) const { return dir.str() + "/inspector/" + name; }

  testing::TempDir dir;
  // Initialised when the fixture is built, before a test can replace the hook, so it holds the
  // real deletion. Tests also call it from inside their own hook.
  std::function<void(const std::string&)> savedRemoveTree = removeTree;
};

// Answers each path as the table below says.
struct Answer {
  int status = 0;  // 0: no WriteHeader
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
};

// Ends a chain with a prepared answer and remembers who asked. It stands behind the inspector, so
// what it sees is the request as the inspector passed it on.
class TableHandler : public relay::Handler {
 public:
  std::string_view Name() const override { return "table"; }
  Task<relay::Served> Serve(relay::SessionPtr, relay::WriterPtr w, relay::RequestPtr r) override {
    seen.push_back({r->remoteAddr, r->tls});
    // A path missing from the table throws, so each target a test visits has to be entered first.
    const auto& a = answers.at(r->url.path);
    for (const auto& [k, v] : a.header) w->header().set(k, v);
    // With status 0 the call is left out and the write that follows has to settle the status. The
    // "no status" case expects 200 for it.
    if (a.status) w->writeHeader(a.status);
    if (!a.body.empty()) (void)co_await w->write(a.body);
    co_return relay::Served{relay::ResponseSent, w, r};
  }
  // Keyed by the decoded path, since the lookup uses url.path: the target /a%3Cb is found under
  // /a<b.
  std::map<std::string, Answer> answers;
  std::vector<std::pair<std::string, bool>> seen;
};

// Sends each case through a Relay and the table, then checks the same capture in four places: the
// visitor's reply, the record, the files and the feed line. Record i, reply i and line i belong to
// case i, because the exchanges run one after another.
TEST_F(InspectorTest, CapturesRequestAndAnswerIntoFilesAndTheFeed) {
  // The NUL is added as a single character, since a string literal would end at it. In the stored
  // text it turns into the three bytes EF BF BD, the replacement character.
  const std::string page = std::string("<p class=\"x\">Tom & Jerry's</p>") + '\0' + "!";
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  struct Case {
    std::string name;
    std::string target;
    Answer answer;
    int status;                // recorded
    std::string bodyPart;      // after the head; "asset:<display>" for a link line
  };
  // The expected body depends on the answer. HTML, JSON and plain text are stored escaped,
  // whatever the case of the content type. Other content with a length becomes an asset and leaves
  // a link, while the redirect and the binary answer without a length leave an empty body. The
  // link shows the last part of the path, with .bin added if it has no extension, so /download/
  // gives download.bin.
  const std::vector<Case> cases = {
      {"html page", "/page.html", {200, {{"Content-Type", "text/html"}}, page}, 200,
       "&lt;p class=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/p&gt;\xEF\xBF\xBD!"},
      {"redirect", "/moved", {302, {{"Location", "/there"}, {"Content-Type", "text/html"}}, "<a>Found</a>"}, 302, ""},
      {"image", "/img/logo.png",
       {200, {{"Content-Type", "image/png"}, {"Content-Length", std::to_string(png.size())}}, png}, 200,
       "asset:logo.png"},
      {"no extension", "/download/",
       {200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", "3"}}, "abc"}, 200,
       "asset:download.bin"},
      {"angle bracket", "/a%3Cb",
       {200, {{"Content-Type", "image/gif"}, {"Content-Length", "3"}}, "gif"}, 200, "asset:a&lt;b.bin"},
      {"no length", "/stream", {200, {{"Content-Type", "application/octet-stream"}}, "zzz"}, 200, ""},
      {"json in capitals", "/api", {201, {{"Content-Type", "APPLICATION/JSON; charset=utf-8"}}, "{\"a\":\"<\"}"}, 201,
       "{&#34;a&#34;:&#34;&lt;&#34;}"},
      {"no status", "/plain", {0, {{"Content-Type", "text/plain"}}, "hi"}, 200, "hi"},
  };
  auto table = std::make_shared<TableHandler>();
  for (const auto& c : cases) table->answers[platform::http::pathUnescape(c.target).value()] = c.answer;
  auto chain = std::make_shared<relay::Chain>();
  // No listener is given, because captures from this chain are not replayed.
  chain->Add(std::make_shared<Relay>(nullptr));
  chain->Add(table);

  std::vector<std::string> replies;
  Feed feed;
  platform::CapturedOutput out;
  runLoop([&]() -> Task<void> {
    // Subscribes before the first exchange, so that the feed holds one line for each case and can
    // be indexed like the records.
    feed = co_await Feed::subscribe();
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain, true);
    CO_ASSERT_TRUE(server.has_value());
    for (const auto& c : cases) {
      replies.push_back(co_await (*server)->exchange("GET " + c.target +
                                                     " HTTP/1.1\r\nHost: site.test\r\nX-Test: 1\r\nConnection: close\r\n\r\n"));
    }
    // Gives the last capture's event time to reach the reader before the server stops and the feed
    // is dropped.
    co_await testing::yieldLoop(20);
    (*server)->stop();
    co_await feed.drop();
  }());
  EXPECT_EQ(out.text(), "");

  auto records = runLoop(GetRequests());
  // These two have to stop the test, because the loop below indexes records and lines by case
  // number.
  ASSERT_EQ(records.size(), cases.size());
  ASSERT_EQ(feed.lines->size(), cases.size());
  // Group 1 is the asset's file name with its extension, group 2 the extension alone and group 3
  // the text shown. regex_match needs the whole body to fit, so anything before or after the link
  // fails.
  const std::regex link("\n<a target='_blank' href='/assets/([0-9a-f]{32}(\\.[a-z]+))'>(.*)</a>\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& rec = records[i];
    SCOPED_TRACE(c.name);
    // The visitor's bytes are the handler's.
    EXPECT_TRUE(replies[i].ends_with("\r\n\r\n" + c.answer.body)) << replies[i];
    EXPECT_EQ(rec.Method, "GET");
    EXPECT_EQ(rec.Host, "site.test");
    // The record holds the decoded path, while the request file checked below keeps the target as
    // it was sent.
    EXPECT_EQ(rec.Path, platform::http::pathUnescape(c.target).value());
    EXPECT_EQ(rec.StatusCode, c.status);
    EXPECT_TRUE(rec.RequestFilename.starts_with(folder("requests") + "/tcp-relay.test-80-")) << rec.RequestFilename;
    EXPECT_TRUE(rec.RequestFilename.ends_with(".request"));
    // The stored head is not a byte copy. Connection stands before X-Test although the visitor
    // sent them the other way round.
    EXPECT_EQ(readFile(rec.RequestFilename), "GET " + c.target +
                                                 " HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\nX-Test: 1\r\n\r\n");
    // Two lists differ only in the case of the first letter: Responses holds file names, responses
    // the full records. They run in parallel, so entry i of one describes entry i of the other.
    ASSERT_EQ(rec.Responses.size(), 1u);
    ASSERT_EQ(rec.responses.size(), 1u);
    EXPECT_EQ(rec.responses[0].StatusCode, c.status);
    EXPECT_EQ(rec.responses[0].ResponseFilename, rec.Responses[0]);
    EXPECT_TRUE(rec.responses[0].RequestID.IsZero());
    EXPECT_TRUE(rec.Responses[0].starts_with(folder("response") + "/tcp-relay.test-80-"));
    EXPECT_TRUE(rec.Responses[0].ends_with(".response"));
    EXPECT_EQ(modeOf(rec.RequestFilename), 0600u);
    EXPECT_EQ(modeOf(rec.Responses[0]), 0600u);

    std::string file = readFile(rec.Responses[0]);
    auto headEnd = file.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = file.substr(0, headEnd + 4);
    std::string body = file.substr(headEnd + 4);
    // Content-Length is the size of the handler's body, not of the text stored below it. The JSON
    // case says 9, while its escaped body takes 28 characters. The line is present even where the
    // handler set no length, as for the redirect with its 12 bytes.
    EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", c.status,
                                             platform::http::statusText(c.status), c.answer.body.size())))
        << head;
    for (const auto& [k, v] : c.answer.header) {
      // Content-Length is left out because the exact start of the head has just been compared,
      // including that line.
      if (k != "Content-Length") EXPECT_TRUE(contains(head, k + ": " + v + "\r\n")) << head;
    }
    if (c.bodyPart.starts_with("asset:")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(body, m, link)) << body;
      // Cuts the six characters of "asset:", leaving the display name in its escaped form, such as
      // a&lt;b.bin.
      EXPECT_EQ(m[3].str(), c.bodyPart.substr(6));
      // An asset holds the raw bytes. Only text kept in the response file is escaped.
      EXPECT_EQ(readFile(folder("assets") + "/" + m[1].str()), c.answer.body);
      EXPECT_EQ(modeOf(folder("assets") + "/" + m[1].str()), 0600u);
    } else {
      EXPECT_EQ(body, c.bodyPart);
    }

    // One "update" per capture, in capture order, with every key.
    const auto& line = feed.lines->at(i);
    // Compares the start of the raw line, so the order of the keys counts as well as their values.
    EXPECT_TRUE(line.starts_with("{\"type\":\"update\",\"requests\":[{\"id\":\"" + rec.ID.String() + "\",\"tuple\":\"tcp:relay.test:80\",")) << line;
    EXPECT_TRUE(line.ends_with("}],\"responses\":null}\n")) << line;
    auto e = feed.event(i);
    ASSERT_EQ(e.Requests.size(), 1u);
    EXPECT_EQ(e.Requests[0].Responses, rec.Responses);
    EXPECT_EQ(e.Requests[0].StatusCode, c.status);
  }
  // The temporary body files are gone; only responses (and assets) stay.
  EXPECT_EQ(filesIn(folder("response")).size(), cases.size());
  // One for each case marked "asset:": the image, the path without an extension and the one with
  // the angle bracket.
  EXPECT_EQ(filesIn(folder("assets")).size(), 3u);
  EXPECT_EQ(modeOf(folder("requests")), 0700u);
  // The clone the chain goes on with keeps the visitor's address and TLS flag.
  ASSERT_EQ(table->seen.size(), cases.size());
  EXPECT_TRUE(table->seen[0].first.starts_with("127.0.0.1:"));
  EXPECT_TRUE(table->seen[0].second);
}

// One visitor exchange through an inspector followed by a recorder.
std::string throughInspector(const std::shared_ptr<RecordingHandler>& recorder, std::string raw) {
  auto chain = std::make_shared<relay::Chain>();
  chain->Add(std::make_shared<Relay>(nullptr));
  chain->Add(recorder);
  std::string reply;
  runLoop([&]() -> Task<void> {
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain);
    CO_ASSERT_TRUE(server.has_value());
    reply = co_await (*server)->exchange(raw);
    (*server)->stop();
  }());
  return reply;
}

// Sends an 11-byte body in two chunks. The next handler has to get it joined, although the
// inspector has read it for its own file on the way.
TEST_F(InspectorTest, RequestBodiesAreStoredAndReachTheNextHandler) {
  auto recorder = std::make_shared<RecordingHandler>();
  auto reply = throughInspector(
      recorder,
      "POST /up?x=1 HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  ASSERT_EQ(recorder->requests.size(), 1u);
  EXPECT_EQ(recorder->requests[0].body, "hello world");
  EXPECT_EQ(recorder->requests[0].requestUri, "/up?x=1");
  auto records = runLoop(GetRequests());
  ASSERT_EQ(records.size(), 1u);
  // The query is not part of Path, while the request line, both stored and passed on, keeps it.
  EXPECT_EQ(records[0].Path, "/up");
  // Without a length the body is stored in chunks, as they arrived.
  const auto stored = readFile(records[0].RequestFilename);
  EXPECT_TRUE(stored.starts_with(
      "POST /up?x=1 HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
      << stored;
  // The two parts are looked for separately because chunk framing may stand between them. The end
  // has to be the zero-length last chunk.
  EXPECT_TRUE(contains(stored, "hello") && contains(stored, " world") && stored.ends_with("\r\n0\r\n\r\n")) << stored;
}

// Closing the folders first turns capturing off: the visitor is still served and no record is
// made. TearDown then runs Reset and Close on folders that are already closed.
TEST_F(InspectorTest, WithoutFoldersRequestsPassUncaptured) {
  Close();
  auto recorder = std::make_shared<RecordingHandler>();
  auto reply = throughInspector(recorder, "GET / HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_EQ(recorder->requests.size(), 1u);
  EXPECT_TRUE(runLoop(GetRequests()).empty());
}

TEST(InspectorRecords, JsonKeysTimesAndNames) {
  HttpRequest r;
  r.ID = UIDFromString("0123456789abcdef0123456789abcdef");
  r.Tuple = "tcp:site.test:80";
  r.RequestFilename = "/c/inspector/requests/x.request";
  r.Method = "GET";
  r.Host = "site.test";
  r.Path = "/a<b";
  // The last number is the offset in seconds, so 7200 prints as +02:00. The 500000000 nanoseconds
  // before it print as .5.
  r.Created = platform::Time::date(2024, 5, 1, 17, 3, 9, 500000000, 7200, "");
  EXPECT_EQ(json::encode(r),
            "{\"id\":\"0123456789abcdef0123456789abcdef\",\"tuple\":\"tcp:site.test:80\","
            "\"requestFilename\":\"/c/inspector/requests/x.request\",\"method\":\"GET\",\"host\":\"site.test\","
            "\"path\":\"/a\\u003cb\",\"created\":\"2024-05-01T17:03:09.5+02:00\",\"responses\":null,\"statusCode\":0}\n");
  HttpResponse resp;
  resp.Created = platform::Time::date(2024, 5, 1, 17, 3, 9, 0, 0);
  resp.StatusCode = 404;
  EXPECT_EQ(json::encode(resp),
            "{\"id\":\"00000000000000000000000000000000\",\"requestId\":\"00000000000000000000000000000000\","
            "\"tuple\":\"\",\"responseFilename\":\"\",\"created\":\"2024-05-01T17:03:09Z\",\"contentType\":\"\","
            "\"statusCode\":404}\n");
  EXPECT_EQ(json::encode(Event{"init", {}, {}}), "{\"type\":\"init\",\"requests\":null,\"responses\":null}\n");

  const struct {
    int nsec;
    std::string want;
  } stamps[] = {{0, "2024-05-01_07:03:09"}, {120000000, "2024-05-01_07:03:09.12"}, {1, "2024-05-01_07:03:09.000000001"}};
  // Trailing zeros of the fraction are cut, so 120000000 ns gives .12 and 1 ns needs all nine
  // digits. A whole second has no fraction and no point.
  for (const auto& s : stamps) {
    EXPECT_EQ(timeStamp(platform::Time::date(2024, 5, 1, 7, 3, 9, s.nsec, 0)), s.want);
  }
  // Both colons become dashes, which is the form that file names start with.
  EXPECT_EQ(flatTuple("tcp:site.test:443"), "tcp-site.test-443");
}

TEST(InspectorRecords, NamesTakenWithinOneClockTickGetANewReading) {
  testing::TempDir dir;
  const auto t = platform::Time::date(2024, 5, 1, 7, 3, 9, 0, 0);
  int readings = 0;
  // Readings 0 and 1 give t, readings 2 and 3 give t plus 1 ns. With one reading per try, the
  // first file takes t, the second finds that name in use at reading 1 and succeeds at reading 2
  // with .000000001.
  auto clock = [&] { return t + platform::Duration::nanoseconds(readings++ / 2); };  // two readings per tick
  auto first = CaptureFile::createStamped(dir.str(), "tcp-a-80", ".request", {}, clock);
  ASSERT_TRUE(first);
  // Written before the second file is made, so that the later read shows the second call neither
  // emptied nor reused this one.
  EXPECT_TRUE(first->write("first"));
  auto second = CaptureFile::createStamped(dir.str(), "tcp-a-80", ".request", {}, clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->path(), dir.str() + "/tcp-a-80-2024-05-01_07:03:09.request");
  EXPECT_EQ(second->path(), dir.str() + "/tcp-a-80-2024-05-01_07:03:09.000000001.request");
  EXPECT_EQ(readFile(first->path()), "first");
  EXPECT_EQ(modeOf(second->path()), 0600u);
  // A tuple that would leave the folder names no file.
  EXPECT_FALSE(CaptureFile::createStamped(dir.str(), "tcp-../x", ".request"));
  EXPECT_FALSE(CaptureFile::createStamped("", "tcp-a-80", ".request"));
}

// Fills the store by hand, resets it and looks at each place a capture shows up: the list, the
// lookup by ID, the folders and the feed.
TEST_F(InspectorTest, ResetEmptiesListAndFolders) {
  runLoop([&]() -> Task<void> {
    auto r = std::make_shared<HttpRequest>();
    r->Tuple = "tcp:a:80";
    auto req = std::make_shared<platform::http::Request>(platform::http::Request::make("GET", "http://a/x").value());
    CO_ASSERT_TRUE(co_await r->Init(req));
    co_await SaveRequest(r);
    // Compares pointers: the lookup returns the very object that was saved, not a copy.
    EXPECT_EQ(GetRequestForID(r->ID), r);
    EXPECT_EQ((co_await GetRequests()).size(), 1u);
    auto feed = co_await Feed::subscribe();
    EXPECT_TRUE(co_await Reset());
    EXPECT_TRUE((co_await GetRequests()).empty());
    EXPECT_EQ(GetRequestForID(r->ID), nullptr);
    Event init;
    init.Type = "init";
    init.Requests = co_await GetRequests();
    co_await Broadcaster.Send(init);
    co_await testing::yieldLoop(5);
    // The subscription was made after the save, and neither subscribing nor Reset adds a line, so
    // the one line is the init event sent here.
    CO_ASSERT_TRUE(feed.lines->size() == 1);
    EXPECT_EQ(feed.lines->at(0), "{\"type\":\"init\",\"requests\":null,\"responses\":null}\n");
    co_await feed.drop();
  }());
  for (auto name : {"requests", "response", "assets"}) {
    // Reset empties the folders but leaves them in place, since the next capture writes into them.
    EXPECT_TRUE(fs::is_directory(folder(name))) << name;
    EXPECT_TRUE(filesIn(folder(name)).empty()) << name;
  }
  EXPECT_EQ(Broadcaster.Subscribers(), 0u);
}

// Uses three subscribers: one whose pipe is closed, one that reads and one that never reads. The
// slow and the broken one must not hold up the good one, and both have to disappear.
TEST_F(InspectorTest, FailedAndSilentSubscribersAreDropped) {
  // This limit runs in real time, so it is kept short. The wait of four seconds further down
  // leaves twice that for the silent subscriber to run into it.
  Broadcaster.writeLimit = std::chrono::seconds(2);
  runLoop([&]() -> Task<void> {
    auto failed = co_await Feed::subscribe();
    (void)failed.other->close();
    auto good = co_await Feed::subscribe();
    auto silent = co_await Feed::subscribe(false);  // never reads
    EXPECT_EQ(Broadcaster.Subscribers(), 3u);
    auto r = std::make_shared<HttpRequest>();
    r->Tuple = "tcp:a:80";
    // Neither the captures nor the good subscriber wait for the others: it
    // has both events while the silent one still waits out its limit, and
    // the failed one is gone at its failed write.
    co_await SaveRequest(r);
    auto next = std::make_shared<HttpRequest>();
    co_await SaveRequest(next);
    co_await testing::until([&] { return good.lines->size() >= 2; }, std::chrono::seconds(2));
    EXPECT_EQ(good.lines->size(), 2u);
    // The good and the silent one are left. The failed one does not wait for the limit, because
    // its write fails at once.
    EXPECT_EQ(Broadcaster.Subscribers(), 2u);
    co_await testing::until([&] { return Broadcaster.Subscribers() <= 1; }, std::chrono::seconds(4));
    EXPECT_EQ(Broadcaster.Subscribers(), 1u);
    EXPECT_EQ(good.event(0).Type, "update");
    co_await good.drop();
  }());
  EXPECT_EQ(Broadcaster.Subscribers(), 0u);
}

// A rule's server in miniature: a hand-over listener, the platform server
// (TLS when a certificate is given) and a chain that inspects, run with a
// session for `tuple`.
struct RuleServer {
  // Shared between the server, which accepts from it, and the Relay, whose captures are replayed
  // through it. A replay therefore enters by the same door as a visitor.
  std::shared_ptr<platform::HandoverListener> listener;
  std::shared_ptr<platform::http::Server> server;
  std::shared_ptr<RecordingHandler> upstream = std::make_shared<RecordingHandler>();

  // Starts the server as a separate task and returns while it runs. The caller ends it with
  // server->close() before leaving the loop.
  static Task<RuleServer> start(std::string tuple, platform::CertificatePtr cert = nullptr) {
    auto ex = co_await boost::asio::this_coro::executor;
    RuleServer s;
    s.listener = platform::HandoverListener::make(ex);
    auto chain = std::make_shared<relay::Chain>();
    chain->Add(std::make_shared<Relay>(s.listener));
    chain->Add(s.upstream);
    // The handler copies the chain and the tuple, because start has returned by the time the first
    // request arrives.
    s.server = platform::http::Server::make(
        ex, platform::http::handlerFunc([chain, tuple](platform::http::ResponseWriter& w,
                                                       platform::http::Request& r) -> Task<Status> {
          co_await chain->Serve(std::make_shared<relay::Session>(1, tuple, r.remoteAddr), w, r);
          co_return platform::ok();
        }));
    if (cert) {
      platform::TlsServerConfig config;
      // Answers each handshake with the same certificate and ignores the name the client asked
      // for.
      config.certificate = [cert](const platform::ClientHello&) -> Task<Result<platform::CertificatePtr>> {
        co_return cert;
      };
      platform::spawn(ex, s.server->serveTls(s.listener, std::move(config)), "rule server");
    } else {
      platform::spawn(ex, s.server->serve(s.listener), "rule server");
    }
    co_return s;
  }

  // A visitor's exchange over a pipe handed to the listener.
  Task<std::string> visit(std::string raw) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ends = platform::makePipe(ex);
    auto a = ends.first;
    // The listener gets the far end of the pipe and the near end plays the visitor. If it is
    // refused, the text returned fails the caller's check of the reply.
    if (!co_await listener->acceptClient(ends.second)) co_return "not accepted";
    (void)co_await a->write(raw);
    std::string out;
    for (;;) {
      // Reads until the helper reports an error, which is also how the end of the stream shows.
      // The request has to carry "Connection: close", or the loop would wait for more after the
      // answer.
      auto got = co_await testing::readText(a, 4096);
      if (got.starts_with("error: ")) co_return out;
      out += got;
    }
  }
};

// Makes one live capture and replays it twice with different upstream answers, then follows what
// is added to the record. It ends with a replay after the listener is closed.
TEST_F(InspectorTest, ReplaySendsTheStoredRequestThroughTheRulesChain) {
  runLoop([&]() -> Task<void> {
    auto rule = co_await RuleServer::start("tcp:site.test:80");
    auto reply = co_await rule.visit(
        "POST /form?a=1 HTTP/1.1\r\nHost: site.test\r\nCookie: s=1\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
        "x=1&y=2");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    auto live = co_await GetRequests();
    CO_ASSERT_TRUE(live.size() == 1);
    // The list gives records by value. The stored object is fetched by ID, because the replays add
    // their answers to that one.
    auto record = GetRequestForID(live[0].ID);
    CO_ASSERT_TRUE(record != nullptr);

    auto first = co_await Replay(record);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->StatusCode, 200);
    // Changed between the replays, so that the second answer can be told from the live one and the
    // first replay.
    rule.upstream->status = 404;
    rule.upstream->body = "gone";
    auto second = co_await Replay(record);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->StatusCode, 404);
    EXPECT_TRUE(second->RequestID.IsZero());
    EXPECT_EQ(second->ContentType, "text/plain; charset=utf-8");

    // The upstream saw the same request three times.
    const auto& seen = rule.upstream->requests;
    CO_ASSERT_TRUE(seen.size() == 3);
    for (const auto& s : seen) {
      EXPECT_EQ(s.method, "POST");
      EXPECT_EQ(s.requestUri, "/form?a=1");
      EXPECT_EQ(s.host, "site.test");
      EXPECT_EQ(s.body, "x=1&y=2");
      EXPECT_EQ(s.header.get("Cookie"), "s=1");
      // The length of the body, x=1&y=2. It has to survive being stored and read back, or the
      // upstream would cut or miss the form.
      EXPECT_EQ(s.header.get("Content-Length"), "7");
    }
    // Three answers, the live one first; the status is the last one's.
    EXPECT_EQ(record->StatusCode, 404);
    CO_ASSERT_TRUE(record->Responses.size() == 3 && record->responses.size() == 3);
    EXPECT_TRUE(record->Responses[0].ends_with(".response"));
    EXPECT_TRUE(record->Responses[1].ends_with(".response-replay"));
    // Both replays may fall close together in time, yet each needs its own file.
    EXPECT_NE(record->Responses[1], record->Responses[2]);
    EXPECT_EQ(record->responses[2].ResponseFilename, record->Responses[2]);
    auto stored = readFile(record->Responses[2]);
    EXPECT_TRUE(stored.starts_with("HTTP/1.1 404 Not Found\r\n")) << stored;
    EXPECT_TRUE(stored.ends_with("\r\n\r\ngone")) << stored;
    EXPECT_EQ(modeOf(record->Responses[2]), 0600u);
    // Each replay went through the inspector again.
    EXPECT_EQ((co_await GetRequests()).size(), 3u);

    // The raw views: the request file, and the live answer first.
    testing::ResponseRecorder view;
    EXPECT_TRUE(co_await record->Copy(view));
    EXPECT_EQ(view.body, readFile(record->RequestFilename));
    testing::ResponseRecorder answer;
    EXPECT_TRUE(co_await record->responses[0].Copy(answer));
    EXPECT_EQ(answer.body, readFile(record->Responses[0]));
    // A record whose file does not exist: Copy has to report the failure instead of sending an
    // empty view.
    HttpResponse missing;
    missing.ResponseFilename = folder("response") + "/none";
    EXPECT_FALSE(co_await missing.Copy(answer));

    // A rule that is gone fails at once and changes nothing.
    (void)rule.listener->close();
    auto gone = co_await Replay(record);
    EXPECT_FALSE(gone.has_value());
    EXPECT_EQ(record->Responses.size(), 3u);
    EXPECT_EQ(record->StatusCode, 404);
    rule.server->close();
  }());
}

// Builds the record by hand instead of capturing it. The upstream's tls flag shows that the replay
// made a handshake with the rule's server.
TEST_F(InspectorTest, ReplayOfATlsCaptureSpeaksTls) {
  testing::TestCa ca;
  auto cert = ca.issue({"secure.test"});
  runLoop([&]() -> Task<void> {
    auto rule = co_await RuleServer::start("tcp:secure.test:443", cert);
    auto record = std::make_shared<HttpRequest>();
    record->Tuple = "tcp:secure.test:443";
    // No Relay made this record, so the test supplies the listener that a replay hands its
    // connection to.
    record->listener = rule.listener;
    auto req = std::make_shared<platform::http::Request>(
        platform::http::Request::make("GET", "https://secure.test/page").value());
    CO_ASSERT_TRUE(co_await record->Init(req));
    auto answer = co_await Replay(record);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->StatusCode, 200);
    CO_ASSERT_TRUE(rule.upstream->requests.size() == 1);
    EXPECT_EQ(rule.upstream->requests[0].requestUri, "/page");
    EXPECT_TRUE(rule.upstream->requests[0].tls);
    EXPECT_TRUE(readFile(answer->ResponseFilename).ends_with("recorded"));
    rule.server->close();
  }());
}

// Visits each path through an inspector in front of the table, in turn.
std::vector<std::string> visitAll(const std::shared_ptr<TableHandler>& table, const std::vector<std::string>& paths) {
  auto chain = std::make_shared<relay::Chain>();
  chain->Add(std::make_shared<Relay>(nullptr));
  chain->Add(table);
  std::vector<std::string> replies;
  runLoop([&]() -> Task<void> {
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain);
    CO_ASSERT_TRUE(server.has_value());
    for (const auto& path : paths) {
      replies.push_back(
          co_await (*server)->exchange("GET " + path + " HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n"));
    }
    (*server)->stop();
  }());
  return replies;
}

// Splits at the first blank line. A file without one gives "no head", which cannot be mistaken for
// an empty body.
std::string bodyOf(const std::string& stored) {
  auto headEnd = stored.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string("no head") : stored.substr(headEnd + 4);
}

TEST(InspectorRecords, TextIsEscapedPieceByPiece) {
  testing::TempDir dir;
  // Characters to escape on both sides of every chunk boundary, and a file
  // of quotes only, the largest expansion.
  std::string mixed(70, 'a');
  // With chunks of 7, index 6 ends the first chunk and 7 starts the second. The character is
  // picked by at % 6: 6 gives the quote, 7 gives <, 14 gives NUL and 21 gives &.
  for (std::size_t at : {6, 7, 13, 14, 20, 21, 69}) mixed[at] = "\"<\0&'>"[at % 6];
  for (const auto& text : {mixed, std::string(50, '"')}) {
    auto path = dir.str() + "/body";
    // Both texts use the same path, so the first one's file is removed before the second is
    // written.
    std::filesystem::remove(path);
    testing::writeFile(path, text);
    auto file = CaptureFile::openRead(path);
    ASSERT_TRUE(file);
    std::string out;
    std::size_t largest = 0;
    // The last two arguments turn escaping on and set the chunk size to 7 bytes, small enough for
    // the 70-character text to cross many boundaries.
    auto st = file->copyTo(
        [&](std::string_view piece) {
          largest = std::max(largest, piece.size());
          out += piece;
          return platform::ok();
        },
        true, 7);
    ASSERT_TRUE(st);
    EXPECT_EQ(out, escapeHtml(text));
    // A quote grows to the five characters of &#34;, so a chunk of 7 gives at most 35. A larger
    // piece would mean that text had been gathered up before being passed on.
    EXPECT_LE(largest, 5u * 7u) << "one piece per chunk read";
  }
}

// Stores one large text twice, first with the default bound and then with 1000 bytes. The bound
// limits the file, not what the visitor gets.
TEST_F(InspectorTest, TextBodiesAreStoredEscapedAsBeforeAndUpToTheBound) {
  // Characters to escape on both sides of the copy's chunk boundaries.
  std::string body(3 * kCopyChunk + 7, 'a');
  for (std::size_t edge : {kCopyChunk, 2 * kCopyChunk, 3 * kCopyChunk}) {
    // edge - 1 is the last byte of one chunk and edge the first of the next.
    body[edge - 1] = '"';
    body[edge] = '\0';
    body[edge + 1] = '<';
  }
  struct Case {
    std::uint64_t bound;
    std::size_t stored;
  } cases[] = {{kMaxStoredBody, body.size()}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    settings().maxStoredBody = c.bound;
    auto table = std::make_shared<TableHandler>();
    table->answers["/big"] = {
        200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}}, body};
    auto replies = visitAll(table, {"/big"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ends_with("\r\n\r\n" + body)) << "the visitor gets the whole body";
    auto records = runLoop(GetRequests());
    ASSERT_EQ(records.size(), 1u);
    auto file = readFile(records[0].Responses[0]);
    // The head gives the full size even when the stored body was cut.
    EXPECT_TRUE(contains(file, fmt::format("Content-Length: {}\r\n", body.size())));
    // The bound counts bytes before escaping: the first 1000 are taken and then escaped, so the
    // file may hold more than 1000.
    EXPECT_EQ(bodyOf(file), escapeHtml(std::string_view(body).substr(0, c.stored)));
    // Empties the store, so that the next case again finds exactly one record.
    ASSERT_TRUE(runLoop(Reset()));
  }
}

TEST_F(InspectorTest, TheOldestCapturesGoWithTheirFilesBeyondTheBounds) {
  const std::string png(1000, 'p');
  struct Case {
    std::string name;
    std::size_t maxCaptures;
    std::uint64_t maxDiskBytes;
    std::vector<std::string> kept;
  } cases[] = {
      {"count", 3, kMaxCaptureDisk, {"/2.png", "/3.png", "/4.png"}},
      // Each capture's files take a little over 1 000 bytes.
      {"disk", kMaxCaptures, 3000, {"/3.png", "/4.png"}},
      {"the newest stays", kMaxCaptures, 10, {"/4.png"}},
  };
  // Five captures are made for each case. With a limit of 3 the last three stay. With 3000 bytes,
  // three captures of just over 1000 are too many, so two stay. With 10 bytes even one is too
  // many, but the newest is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().maxCaptures = c.maxCaptures;
    settings().maxDiskBytes = c.maxDiskBytes;
    auto table = std::make_shared<TableHandler>();
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
      paths.push_back(fmt::format("/{}.png", i));
      table->answers[paths.back()] = {200, {{"Content-Type", "image/png"}, {"Content-Length", "1000"}}, png};
    }
    visitAll(table, paths);
    auto records = runLoop(GetRequests());
    std::vector<std::string> kept;
    std::uint64_t bytes = 0;
    for (const auto& r : records) {
      kept.push_back(r.Path);
      bytes += r.diskBytes();
    }
    EXPECT_EQ(kept, c.kept);
    // A single capture may exceed the bound, so the sum is compared only when more than one was
    // kept.
    if (kept.size() > 1) {
      EXPECT_LE(bytes, c.maxDiskBytes);
    }
    // Only the kept captures' files are left, and they are what was counted.
    std::uintmax_t onDisk = 0;
    for (auto name : {"requests", "response", "assets"}) {
      // Each visit leaves one request file, one response file and one asset, so each folder has as
      // many files as there are captures.
      EXPECT_EQ(filesIn(folder(name)).size(), c.kept.size()) << name;
      for (const auto& f : filesIn(folder(name))) onDisk += fs::file_size(f);
    }
    // The sizes on disk have to equal the records' own count, because that count is what the disk
    // bound is applied to.
    EXPECT_EQ(onDisk, bytes);
    ASSERT_TRUE(runLoop(Reset()));
  }
}

// Holds the first deletion back until a new capture has been made. That succeeds only if the
// deletion runs off the loop and Reset has already given up the old folders and the store.
TEST_F(InspectorTest, ResetDeletesTheOldFilesWhileCapturesGoOn) {
  for (int i = 0; i < 200; ++i) testing::writeFile(folder("response") + fmt::format("/old-{}", i), "x");
  testing::writeFile(folder("requests") + "/old", "x");
  // The first deletion waits until a capture has completed on the loop,
  // which needs both the folders and the store.
  std::atomic<bool> deleting{false};
  std::promise<void> captured;
  auto capturedDone = captured.get_future();
  std::mutex seenMutex;
  std::vector<std::string> removed;
  bool waited = false;
  removeTree = [&](const std::string& tree) {
    if (!deleting.exchange(true)) {
      // If the deletion ran on the loop's thread or held something the capture needs, the capture
      // could not finish. The wait would then end after 20 seconds with false instead of hanging
      // the test.
      waited = capturedDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    {
      // The hook runs on another thread than the loop, so the list it fills is guarded.
      std::lock_guard lock(seenMutex);
      removed.push_back(tree);
    }
    savedRemoveTree(tree);
  };
  std::shared_ptr<HttpRequest> during;
  runLoop([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Started but not awaited, so that the capture below can run while Reset is held up in the
    // hook.
    auto reset = testing::startTask(ex, Reset());
    co_await testing::until([&] { return deleting.load(); });
    // until may also return because its time is up, so the condition is checked again.
    CO_ASSERT_TRUE(deleting.load());
    during = std::make_shared<HttpRequest>();
    during->Tuple = "tcp:a:80";
    auto req = std::make_shared<platform::http::Request>(platform::http::Request::make("GET", "http://a/x").value());
    EXPECT_TRUE(co_await during->Init(req));
    co_await SaveRequest(during);
    // Releases the deletion. It comes after SaveRequest, so the record is already in the store
    // when the old files go.
    captured.set_value();
    EXPECT_TRUE(co_await reset->wait());
  }());
  EXPECT_TRUE(waited) << "the capture waited for the deletion";
  // One tree for each of the three folders.
  EXPECT_EQ(removed.size(), 3u);
  for (const auto& tree : removed) {
    // The trees deleted must not be the live folders, or the capture made meanwhile would lose its
    // file.
    EXPECT_NE(tree, folder("requests"));
    EXPECT_NE(tree, folder("response"));
  }
  // The capture made meanwhile is stored and kept; only the fresh folders are left.
  auto records = runLoop(GetRequests());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ID, during->ID);
  EXPECT_EQ(filesIn(folder("requests")), (std::vector<std::string>{during->RequestFilename}));
  EXPECT_TRUE(filesIn(folder("response")).empty());
  // Nothing of the removed trees may be left beside the three folders. The expected names stand in
  // sorted order, as filesIn returns them.
  EXPECT_EQ(filesIn(dir.str() + "/inspector"),
            (std::vector<std::string>{folder("assets"), folder("requests"), folder("response")}));
}

TEST_F(InspectorTest, CaptureFilesAreWrittenOnWorkersOneWriteAtATime) {
  // Writes seen on this thread are counted as loop writes, which relies on runLoop running its
  // task on the calling thread.
  const auto loopThread = std::this_thread::get_id();
  std::mutex m;
  std::map<std::string, int> writing;
  std::set<std::string> written;
  int onLoop = 0;
  int overlapping = 0;
  // Called before a capture file is written. It notes the path, the thread and whether another
  // call for the same path is still inside the hook.
  beforeWrite = [&](const std::string& path) {
    std::unique_lock lock(m);
    written.insert(path);
    if (std::this_thread::get_id() == loopThread) ++onLoop;
    // The old value is compared: 0 means that nobody else is in the hook for this path, and 1 or
    // more is an overlap.
    if (writing[path]++ > 0) ++overlapping;
    // Gives another write of the same file the chance to start meanwhile.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
    --writing[path];
  };
  std::string body;
  for (int i = 0; i < 40; ++i) body += fmt::format("<line {}>\n", i);
  runLoop([&]() -> Task<void> {
    auto rule = co_await RuleServer::start("tcp:site.test:80");
    rule.upstream->body = body;
    const std::string upload(100000, 'u');
    auto reply = co_await rule.visit("POST /up HTTP/1.1\r\nHost: site.test\r\nContent-Length: 100000\r\n"
                                     "Connection: close\r\n\r\n" + upload);
    EXPECT_TRUE(reply.ends_with(body)) << reply.substr(0, 200);
    auto live = co_await GetRequests();
    CO_ASSERT_TRUE(live.size() == 1);
    EXPECT_TRUE(readFile(live[0].RequestFilename).ends_with("\r\n\r\n" + upload));
    auto replayed = co_await Replay(GetRequestForID(live[0].ID));
    CO_ASSERT_TRUE(replayed.has_value());
    // The replay file holds the answer as it came, with its < and > unescaped, unlike the
    // .response file of a live text answer.
    EXPECT_TRUE(readFile(replayed->ResponseFilename).ends_with("\r\n\r\n" + body));
    // The replayed request's own capture completes beside the replay.
    for (int i = 0; i < 20000 && (co_await GetRequests()).size() < 2; ++i) {
      co_await testing::sleepFor(std::chrono::milliseconds(1));
    }
    rule.server->close();
  }());
  std::lock_guard lock(m);
  EXPECT_EQ(onLoop, 0);
  EXPECT_EQ(overlapping, 0);
  // Request files, response and temporary body files, the replay file.
  const auto count = [&](std::string_view suffix) {
    // The paths are kept in a set, so a file written in several steps counts once. The suffix
    // .response does not match .response-replay.
    return std::count_if(written.begin(), written.end(), [&](const std::string& p) { return p.ends_with(suffix); });
  };
  // Two each for the live request and for its replay, which passes the inspector again. The
  // replay's own answer file exists once.
  EXPECT_EQ(count(".request"), 2);
  EXPECT_EQ(count(".response"), 2);
  EXPECT_EQ(count(".intermediate"), 2);
  EXPECT_EQ(count(".response-replay"), 1);
}

// Takes the listener's connections and holds them, acting as `kind` says;
// `answering` sends a whole answer once `go` is set.
enum class Server { none, silent, reading, partial, answering };
// Runs until the listener is closed. The streams go into held, so they stay open until the test
// closes them, and heard turns true once a connection has delivered bytes.
Task<void> takeConnections(std::shared_ptr<platform::HandoverListener> listener, Server kind,
                           std::shared_ptr<std::vector<platform::StreamPtr>> held, std::shared_ptr<bool> heard,
                           std::shared_ptr<platform::Event> go = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    held->push_back(*conn);
    // The connection is held but not read, so a client starting a TLS handshake gets no answer.
    if (kind == Server::silent) continue;
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine, while captures would be gone with the lambda at the end of this round.
    auto serve = [](platform::StreamPtr s, Server kind, std::shared_ptr<bool> heard,
                    std::shared_ptr<platform::Event> go) -> Task<void> {
      std::string buf(4096, '\0');
      while (co_await s->read(std::as_writable_bytes(std::span(buf)))) {
        *heard = true;
        if (kind == Server::partial) {
          (void)co_await s->write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
          // The head promises 100 bytes and 3 are sent. Changing the kind keeps later reads from
          // sending the partial answer again.
          kind = Server::reading;
        } else if (kind == Server::answering) {
          (void)co_await go->wait();
          (void)co_await s->write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
          (void)s->close();
          co_return;
        }
      }
    };
    // Each connection is served by its own task, so the loop is free to accept the next one.
    platform::spawn(ex, serve(*conn, kind, heard, go), "replayed server");
  }
}

// Lets a replay get stuck at four different points and checks that it ends with a timeout just
// after the limit for that point, leaving no file or answer behind.
TEST_F(InspectorTest, AReplayWaitsForTheRulesServerOnlyWithinItsLimits) {
  platform::FakeClock clock;
  // Time moves only through advance, so limits are reached without real waiting.
  settings().clock = &clock;
  struct Case {
    std::string name;
    std::string tuple;
    Server server;
    platform::Clock::duration limit;
  } cases[] = {
      {"nothing takes the connection", "tcp:a.test:80", Server::none, kReplayHandshakeLimit},
      {"a TLS server that never shakes hands", "tcp:a.test:443", Server::silent, kReplayHandshakeLimit},
      {"a server that never answers", "tcp:a.test:80", Server::reading, kReplayAnswerLimit},
      {"an answer that stops half-way", "tcp:a.test:80", Server::partial, kReplayAnswerLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto listener = platform::HandoverListener::make(ex);
      auto held = std::make_shared<std::vector<platform::StreamPtr>>();
      auto heard = std::make_shared<bool>(false);
      if (c.server != Server::none) platform::spawn(ex, takeConnections(listener, c.server, held, heard), "rule");
      auto record = std::make_shared<HttpRequest>();
      // The request URL is http in each case, so the port in the tuple is what sets the TLS case
      // apart.
      record->Tuple = c.tuple;
      record->listener = listener;
      auto req = std::make_shared<platform::http::Request>(platform::http::Request::make("GET", "http://a.test/x").value());
      CO_ASSERT_TRUE(co_await record->Init(req));
      auto replay = testing::startTask(ex, Replay(record));
      // Until the replay waits where the case says (its first steps run on workers).
      auto waiting = [&] {
        // Advancing the clock before the replay has begun to wait on it would not count towards
        // its limit.
        if (clock.sleepers() == 0) return false;
        if (c.server == Server::none) return true;
        // The silent server never reads and so never sets heard. For it, having taken the
        // connection is the sign.
        return c.server == Server::silent ? !held->empty() : *heard;
      };
      co_await testing::until(waiting);
      CO_ASSERT_TRUE(waiting());
      co_await testing::yieldLoop(20);
      // Stops one second short of the limit, where the replay must still be running. The two
      // seconds added later take it one second past.
      clock.advance(c.limit - std::chrono::seconds(1));
      co_await testing::yieldLoop(20);
      EXPECT_FALSE(replay->done()) << "ended before its limit";
      clock.advance(std::chrono::seconds(2));
      auto result = co_await replay->wait();
      CO_ASSERT_TRUE(!result.has_value());
      EXPECT_TRUE(result.error().is(platform::ErrorKind::timeout)) << result.error().message();
      EXPECT_TRUE(record->Responses.empty());
      EXPECT_TRUE(filesIn(folder("response")).empty()) << "no replay file is left";
      (void)listener->close();
      // Closing the streams ends the tasks that read from them, and the yields let them finish
      // before the loop does.
      for (auto& s : *held) (void)s->close();
      co_await testing::yieldLoop(20);
    }());
  }
}

// A capture can leave the store while its replay waits for an answer, by a reset or by a newer
// capture. The caller still gets the answer, but no file is left and the record does not grow.
TEST_F(InspectorTest, TheAnswerToAReplayOfADroppedCaptureIsNotKept) {
  enum class Drop { reset, pushedOut };
  for (auto drop : {Drop::reset, Drop::pushedOut}) {
    SCOPED_TRACE(drop == Drop::reset ? "reset" : "pushed out");
    runLoop([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto listener = platform::HandoverListener::make(ex);
      auto held = std::make_shared<std::vector<platform::StreamPtr>>();
      auto heard = std::make_shared<bool>(false);
      auto go = std::make_shared<platform::Event>();
      platform::spawn(ex, takeConnections(listener, Server::answering, held, heard, go), "rule");
      auto record = std::make_shared<HttpRequest>();
      record->Tuple = "tcp:a.test:80";
      record->listener = listener;
      auto req = std::make_shared<platform::http::Request>(platform::http::Request::make("GET", "http://a.test/x").value());
      CO_ASSERT_TRUE(co_await record->Init(req));
      // The record has to be in the store, since being dropped from it is what is tested.
      co_await SaveRequest(record);
      auto replay = testing::startTask(ex, Replay(record));
      co_await testing::until([&] { return *heard; });
      CO_ASSERT_TRUE(*heard);
      // The capture leaves the store while its replay waits for the answer.
      if (drop == Drop::reset) {
        EXPECT_TRUE(co_await Reset());
      } else {
        // With room for one, saving another record pushes this one out. The new one was never
        // given a request, so it adds no files to the folders checked below.
        settings().maxCaptures = 1;
        co_await SaveRequest(std::make_shared<HttpRequest>());
      }
      EXPECT_TRUE(record->dropped);
      // The server answers only now, after the drop, so the replay finishes with a record that is
      // no longer stored.
      go->set();
      auto answer = co_await replay->wait();
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->StatusCode, 200);
      EXPECT_FALSE(fs::exists(answer->ResponseFilename));
      EXPECT_FALSE(fs::exists(record->RequestFilename));
      EXPECT_TRUE(record->Responses.empty());
      (void)listener->close();
      for (auto& s : *held) (void)s->close();
      co_await testing::yieldLoop(20);
    }());
    // Checked before the Reset below, so empty folders are the work of the drop and the replay.
    for (auto name : {"requests", "response", "assets"}) EXPECT_TRUE(filesIn(folder(name)).empty()) << name;
    settings() = Settings{};
    ASSERT_TRUE(runLoop(Reset()));
  }
}

}  // namespace
}  // namespace qrytide::inspector
