// The traffic inspector's pages: the live page, the raw views of a
// capture's stored request and response, replay and reset, and the live
// feed "/inspector/events" (a WebSocket that takes every capture as it is
// made).
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/render.h"
#include "modules/inspector/inspector.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"
#include "platform/http/websocket.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kInspectorTitle = "Quarrytide - Inspector";

// The capture the query's "id" names, or null (also for an empty or
// malformed id, which gives the zero id).
std::shared_ptr<inspector::HttpRequest> requestOf(const http::Request& r) {
  return inspector::GetRequestForID(UIDFromString(r.url.query().get("id")));
}

Task<Status> noBody(http::ResponseWriter& w, int status) {
  w.writeHeader(status);
  co_return platform::ok();
}

// A stored text as what it is: the request or status line and header lines
// of a capture, never a page of this origin.
void rawText(http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
}

// A stored file that cannot be read is answered 500 while nothing of it has
// gone out (a later status is ignored by the writer).
Task<Status> copied(http::ResponseWriter& w, Status st) {
  if (!st) w.writeHeader(500);
  co_return platform::ok();
}

// The feed's side of a WebSocket: each event one text message, sent within
// the broadcaster's write limit. A failed or late send leaves the WebSocket
// unusable, so it is closed, as it is when the broadcaster drops the
// subscriber; either ends the connection's reader too.
class FeedSink final : public inspector::EventSink {
 public:
  explicit FeedSink(http::WebSocketPtr ws) : ws_(std::move(ws)) {}
  Task<Status> send(std::string_view text) override {
    ws_->setWriteDeadline(platform::steadyClock().after(inspector::Broadcaster.writeLimit));
    auto st = co_await ws_->sendText(text);
    ws_->setWriteDeadline(platform::kNoDeadline);
    if (!st) ws_->close();
    co_return st;
  }
  void dropped() override { ws_->close(); }

 private:
  http::WebSocketPtr ws_;
};

// An "Origin" (sent by every browser) must be this page's own: any other
// site's page could otherwise read every capture, since a WebSocket is no
// cross-origin request to the browser.
bool sameOrigin(const http::Request& r) {
  if (!r.header.has("Origin")) return true;
  return http::equalFold(r.header.get("Origin"), "https://" + r.host);
}

}  // namespace

Task<Status> Dashboard::inspect(http::ResponseWriter& w, http::Request& r) {
  View v = pageView(framePage(kInspectorTitle, kMenuInspector));
  v.text("Section", "Inspector");
  co_return co_await renderPage(w, "inspector", v);
}

Task<Status> Dashboard::inspectReset(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  auto st = co_await inspector::Reset();
  if (!st) {
    trace::Error(st.error().message());
    co_return co_await serveErrorEx(w, 500, st.error().message());
  }
  co_return co_await http::redirect(w, r, "/inspector", 302);
}

Task<Status> Dashboard::inspectRequest(http::ResponseWriter& w, http::Request& r) {
  auto capture = requestOf(r);
  if (!capture) co_return co_await noBody(w, 404);
  rawText(w);
  auto st = co_await capture->Copy(w);
  co_return co_await copied(w, std::move(st));
}

Task<Status> Dashboard::inspectResponse(http::ResponseWriter& w, http::Request& r) {
  auto capture = requestOf(r);
  // The answer of the request as it passed; replays add later ones.
  if (!capture || capture->responses.empty()) co_return co_await noBody(w, 404);
  inspector::HttpResponse first = capture->responses.front();
  rawText(w);
  auto st = co_await first.Copy(w);
  co_return co_await copied(w, std::move(st));
}

Task<Status> Dashboard::inspectReplay(http::ResponseWriter& w, http::Request& r) {
  auto capture = requestOf(r);
  if (!capture) co_return co_await noBody(w, 404);
  (void)co_await inspector::Replay(std::move(capture));
  co_return co_await noBody(w, 200);
}

Task<Status> Dashboard::inspectAssets(http::ResponseWriter& w, http::Request& r) { co_return co_await noBody(w, 404); }

Task<Status> Dashboard::inspectEvents(http::ResponseWriter& w, http::Request& r) {
  if (!http::isWebSocketUpgrade(r)) co_return co_await http::error(w, "Bad Request", 400);
  if (!sameOrigin(r)) co_return co_await http::error(w, "Forbidden", 403);
  auto ws = co_await http::acceptWebSocket(w, r);
  if (!ws) co_return platform::ok();  // answered by the handshake
  auto followed = co_await inspector::Follow(std::make_shared<FeedSink>(*ws));
  if (!followed) co_return platform::ok();
  (void)co_await (*ws)->discardUntilClosed();
  (*ws)->close();
  co_return platform::ok();
}

}  // namespace qrytide::dashboard
