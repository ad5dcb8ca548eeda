// The inspector's routes on the dashboard: the raw views of a capture and
// their 404s, replay, reset and the assets path; the live feed over a
// WebSocket: its Origin check, the "init" that only the new connection gets,
// updates, a connection that never reads, and captures made while one
// connects.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <filesystem>
#include <set>

#include "modules/inspector/inspector.h"
#include "platform/json_tree.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "support/dashboard_stack.h"
#include "support/inspector_captures.h"
#include "support/text.h"
#include "support/ws_frames.h"

namespace qrytide::dashboard {
namespace {

using platform::Task;

using testing::contains;

// A WebSocket client written out by hand: the handshake, then the server's
// frames (unmasked, each message one frame) read one at a time.
struct WsClient {
  int status = 0;
  std::string head;
  platform::StreamPtr conn;
  std::string buffered;

  // The payload of the next text frame, or "error: ..." once the
  // connection fails or something else arrives.
  Task<std::string> message() {
    for (;;) {
      if (auto m = frame()) co_return *m;
      std::string buf(1 << 16, '\0');
      auto n = co_await conn->read(std::as_writable_bytes(std::span(buf)));
      if (!n) co_return "error: " + n.error().message();
      buffered.append(buf, 0, *n);
    }
  }

 private:
  std::optional<std::string> frame() {
    auto f = testing::takeWsFrame(buffered);
    if (!f) return std::nullopt;
    return f->first == 0x81 ? f->payload : "error: frame " + std::to_string(f->first);
  }
};

class DashboardInspector : public testing::DashboardStack {
 protected:
  void SetUp() override {
    DefaultConfig().DirPath = dir.str();
    ASSERT_TRUE(inspector::Init());
    DashboardStack::SetUp();
  }
  void TearDown() override {
    onLoop([&] {
      for (auto& c : clients) {
        if (c.conn) (void)c.conn->close();
      }
      return true;
    });
    (void)loop.run(inspector::Reset());
    // Dropped at this event: no subscriber outlives the loop.
    loop.run([]() -> Task<void> {
      // Named: g++ 12 frees a braced temporary inside co_await twice.
      inspector::Event last;
      last.Type = "init";
      co_await inspector::Broadcaster.Send(last);
    }());
    inspector::Broadcaster.writeLimit = inspector::kSubscriberWriteLimit;
    DashboardStack::TearDown();
    inspector::Close();
  }

  // A capture saved in the store (see makeCapture).
  std::shared_ptr<inspector::HttpRequest> capture(std::string tuple, std::string path, std::string response = {}) {
    auto r = testing::makeCapture(dir.str(), std::move(tuple), std::move(path), std::move(response));
    loop.run(inspector::SaveRequest(r));
    return r;
  }

  // Opens the feed; the client is closed at the test's end.
  WsClient& connect(std::optional<std::string> origin = std::nullopt) {
    const std::string address = base.substr(std::string_view("https://").size());
    clients.push_back(loop.run([](std::string address, std::optional<std::string> origin) -> Task<WsClient> {
      WsClient c;
      auto tcp = co_await platform::dialTcp(address, std::chrono::seconds(5));
      if (!tcp) co_return c;
      const platform::TlsClientConfig tlsConfig{.insecure = true};  // named: see TearDown
      auto tls = co_await platform::tlsClient(*tcp, tlsConfig);
      if (!tls) co_return c;
      c.conn = *tls;
      std::string req = "GET /inspector/events HTTP/1.1\r\nHost: " + address +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
      if (origin) req += "Origin: " + *origin + "\r\n";
      (void)co_await c.conn->write(req + "\r\n");
      while (!c.buffered.contains("\r\n\r\n")) {
        std::string buf(4096, '\0');
        auto n = co_await c.conn->read(std::as_writable_bytes(std::span(buf)));
        if (!n) break;
        c.buffered.append(buf, 0, *n);
      }
      auto end = c.buffered.find("\r\n\r\n");
      c.head = c.buffered.substr(0, end);
      c.buffered.erase(0, end == std::string::npos ? c.buffered.size() : end + 4);
      if (c.head.size() > 12) c.status = std::stoi(c.head.substr(9, 3));
      co_return c;
    }(address, std::move(origin))));
    return clients.back();
  }

  std::string message(WsClient& c) { return loop.run(c.message()); }

  // The event of a message: its type and the ids of its requests.
  static std::pair<std::string, std::vector<std::string>> event(const std::string& text) {
    inspector::Event e;
    if (!text.ends_with("}\n") || !platform::json::decode(text, e)) return {"not an event: " + text, {}};
    std::vector<std::string> ids;
    for (const auto& r : e.Requests) ids.push_back(r.ID.String());
    return {e.Type, ids};
  }

  std::deque<WsClient> clients;  // references stay valid as clients are added
};

TEST_F(DashboardInspector, RawViewsAndTheirNotFoundAnswers) {
  auto answered = capture("tcp:site.test:80", "/a<b>", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n&lt;p&gt;hi");
  auto waiting = capture("tcp:site.test:80", "/pending");
  const std::string id = answered->ID.String();

  auto request = send("/inspector/request?id=" + id);
  EXPECT_EQ(request.status, 200);
  EXPECT_EQ(request.body, "GET /a<b> HTTP/1.1\r\nHost: site.test\r\n\r\n");
  auto response = send("/inspector/response?id=" + id + "&id=" + waiting->ID.String());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n&lt;p&gt;hi");
  for (const auto& r : {request, response}) {
    EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.get("X-Content-Type-Options"), "nosniff");
  }

  // Ids no capture has, and a capture without an answer yet.
  const std::string unknown = NewUID().String();
  for (const std::string& path : std::vector<std::string>{"/inspector/request?id=" + unknown, "/inspector/request?id=", "/inspector/request",
                                 "/inspector/request?id=xyz", "/inspector/response?id=" + unknown,
                                 "/inspector/response?id=", "/inspector/response?id=" + id.substr(0, 31),
                                 "/inspector/response?id=" + waiting->ID.String(), "/inspector/replay?id=" + unknown,
                                 "/inspector/replay?id=", "/inspector/assets/" + unknown + ".png",
                                 "/inspector/assets/"}) {
    auto r = send(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // A replay whose rule is gone fails, which the page never hears of.
  auto replay = send("/inspector/replay?id=" + id);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, "");

  // A stored file that is gone: 500 before anything was sent.
  std::filesystem::remove(answered->RequestFilename);
  EXPECT_EQ(send("/inspector/request?id=" + id).status, 500);

  auto page = send("/inspector");
  EXPECT_EQ(page.status, 200);
  for (std::string_view text : {"<title>Quarrytide - Inspector</title>", "id=\"reset-inspector-dialog\"",
                                "Reset Inspector", "<option value=\"\">--</option>", "/inspector/events",
                                "<a href=\"/inspector\" class=\"is-active\">"}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }

  auto reset = send("/inspector/reset");
  EXPECT_EQ(reset.status, 302);
  EXPECT_EQ(reset.location(), "/inspector");
  EXPECT_TRUE(loop.run(inspector::GetRequests()).empty());
  EXPECT_EQ(send("/inspector/response?id=" + id).status, 404);
}

TEST_F(DashboardInspector, TheFeedSendsInitToTheNewConnectionAndUpdatesToAll) {
  const std::string own = base;
  const std::string host = base.substr(std::string_view("https://").size());
  for (const std::string& origin : std::vector<std::string>{"https://evil.test", "http://" + host, "https://" + host + ".evil.test"}) {
    EXPECT_EQ(connect(origin).status, 403) << origin;
  }
  auto first = capture("tcp:a.test:80", "/1");
  auto second = capture("tcp:b.test:80", "/2");

  WsClient& a = connect();
  ASSERT_EQ(a.status, 101) << a.head;
  auto init = event(message(a));
  EXPECT_EQ(init.first, "init");
  EXPECT_EQ(init.second, (std::vector<std::string>{first->ID.String(), second->ID.String()}));

  auto third = capture("tcp:a.test:80", "/3");
  auto update = event(message(a));
  EXPECT_EQ(update.first, "update");
  EXPECT_EQ(update.second, std::vector<std::string>{third->ID.String()});

  // A second page: its own "init" with all three; the first one sees only
  // the next capture.
  WsClient& b = connect(own);
  ASSERT_EQ(b.status, 101) << b.head;
  EXPECT_EQ(event(message(b)).second.size(), 3u);
  auto fourth = capture("tcp:b.test:80", "/4");
  EXPECT_EQ(event(message(a)), (std::pair<std::string, std::vector<std::string>>{"update", {fourth->ID.String()}}));
  EXPECT_EQ(event(message(b)), (std::pair<std::string, std::vector<std::string>>{"update", {fourth->ID.String()}}));

  // The raw form of an event: JSON and a line break, "responses" null.
  auto raw = std::string(message(connect()));
  EXPECT_TRUE(raw.starts_with("{\"type\":\"init\",\"requests\":[{\"id\":\"")) << raw;
  EXPECT_TRUE(raw.ends_with("\"responses\":null}\n")) << raw;
}

TEST_F(DashboardInspector, AStalledConnectionIsDroppedWhileCapturesGoOn) {
  inspector::Broadcaster.writeLimit = std::chrono::milliseconds(300);
  WsClient& stalled = connect();
  ASSERT_EQ(stalled.status, 101);
  WsClient& reader = connect();
  ASSERT_EQ(reader.status, 101);
  // The reader takes every message on a task of its own.
  auto got = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<bool>(false);
  onLoop([&] {
    platform::spawn(loop.executor(), [](WsClient* c, auto got, auto done) -> Task<void> {
      for (;;) {
        auto m = co_await c->message();
        if (m.starts_with("error: ")) break;
        got->push_back(event(m).first);
      }
      *done = true;
    }(&reader, got, done), "reader");
    return true;
  });
  ASSERT_TRUE(eventually([&] { return got->size() == 1; }));
  // Big events, until the stalled page's buffers are full and beyond; each
  // reaches the reader before the next is made, so only the stalled page
  // falls behind.
  const std::string wide(60 << 10, 'x');
  constexpr std::size_t kCaptures = 300;
  for (std::size_t i = 0; i < kCaptures; ++i) {
    capture("tcp:a.test:80", "/" + std::to_string(i) + wide);
    ASSERT_TRUE(eventually([&] { return got->size() == 2 + i; })) << got->size();
  }
  EXPECT_TRUE(eventually([] { return inspector::Broadcaster.Subscribers() == 1; }));
  // Its connection was closed when it was dropped.
  std::string rest;
  for (std::size_t i = 0; i < kCaptures * 2 && !rest.starts_with("error: "); ++i) rest = message(stalled);
  EXPECT_TRUE(rest.starts_with("error: ")) << rest;
  onLoop([&] { return reader.conn->close().has_value(); });
  EXPECT_TRUE(eventually([&] { return *done; }));
}

TEST_F(DashboardInspector, CapturesMadeWhileAPageConnectsArriveOnce) {
  for (int i = 0; i < 5; ++i) capture("tcp:a.test:80", "/before");
  // Captures saved on the loop while the feed's handshake and "init" run.
  onLoop([&] {
    platform::spawn(loop.executor(), []() -> Task<void> {
      for (int i = 0; i < 40; ++i) {
        auto r = std::make_shared<inspector::HttpRequest>();
        r->ID = NewUID();
        r->Tuple = "tcp:a.test:80";
        co_await inspector::SaveRequest(r);
        co_await testing::yieldLoop(1);
      }
    }(), "captures");
    return true;
  });
  WsClient& c = connect();
  ASSERT_EQ(c.status, 101);
  std::multiset<std::string> seen;
  while (seen.size() < 45) {
    auto e = event(message(c));
    ASSERT_TRUE(e.first == "init" || e.first == "update") << e.first;
    seen.insert(e.second.begin(), e.second.end());
  }
  auto stored = loop.run(inspector::GetRequests());
  ASSERT_EQ(stored.size(), 45u);
  for (const auto& r : stored) EXPECT_EQ(seen.count(r.ID.String()), 1u);
}

}  // namespace
}  // namespace qrytide::dashboard
