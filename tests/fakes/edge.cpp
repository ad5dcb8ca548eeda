/*
 * Serves a scripted JSON API over HTTP or HTTPS and turns some of its connections into tunnel data
 * channels. start() opens the listener and spawns acceptLoop, which picks a loop for each
 * connection and passes it to serveOne. The HTTP server there calls serve(), which has answer()
 * choose the reply on the edge's loop and sends it from the connection's own. A pool connect
 * leaves HTTP: poolConnect() takes over the raw stream and gives it to the test or to the fake's
 * pool. Sessions and counters change on the edge's loop alone, so they have no lock, and close()
 * belongs there too.
 */
#include "fakes/edge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "modules/resolver/port.h"
#include "modules/resolver/socks_fallback.h"
#include "platform/http/cookie.h"
#include "platform/http/mux.h"
#include "platform/http/reply.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/prefixed.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "tunnel/relay_io.h"
#include "support/testcerts.h"
#include "support/tunnel_pair.h"
#include "vemo/crypto/rand/rand.h"


namespace qrytide::fakes {

namespace json = platform::json;
namespace http = platform::http;
using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

namespace {

// The edge's end of the internal SOCKS flow: each stream is joined to a
// SOCKS5 server on a loopback port; any other flow goes to `next`.
class SocksJoiner final : public tunnel::Resolver {
 public:
  // A missing next resolver becomes a NullResolver, so Resolve can call next_ without a check.
  SocksJoiner(int port, std::shared_ptr<tunnel::Resolver> next)
      : socks_(resolver::newPortResolver(resolver::InternalSocksFlow().ID(), "127.0.0.1", port)),
        next_(next ? std::move(next) : std::make_shared<tunnel::NullResolver>()) {}
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    if (flowID == resolver::InternalSocksFlow().ID()) co_return co_await socks_->Resolve(flowID, std::move(stream));
    co_return co_await next_->Resolve(flowID, std::move(stream));
  }

 private:
  std::shared_ptr<resolver::Port> socks_;
  std::shared_ptr<tunnel::Resolver> next_;
};

}  // namespace

// State shared by the fake, its accept loop and its connections. The coroutines hold it by
// shared_ptr, so it can live on after the FakeEdge that made it.
struct FakeEdge::Impl {
  platform::Executor ex;
  Options options;
  std::unique_ptr<platform::TcpListener> listener;
  // The loops connections are served on (ex first, then the connection
  // loops), with a server each and, kept on ex, the data channels and
  // connections each has taken.
  std::vector<platform::Executor> loops;
  std::vector<std::shared_ptr<http::Server>> servers;
  std::vector<int> channelsOn, acceptedOn;
  std::unique_ptr<testing::TestCa> ca;
  platform::CertificatePtr cert;
  std::weak_ptr<FakeEdge> self;
  std::uint16_t nextPort = 20000;
  // Atomic because serveOne reads it on the connection loops while close() sets it on the edge's.
  std::atomic<bool> closed = false;

  // An executor not found among the connection loops counts as index 0, the edge's own loop.
  std::size_t loopOf(const platform::Executor& e) const {
    for (std::size_t i = 1; i < loops.size(); ++i)
      if (loops[i] == e) return i;
    return 0;
  }
  // The loop for the next connection: fewest data channels, then fewest
  // connections, the first of equals.
  std::size_t pickLoop() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < loops.size(); ++i) {
      // Pairs compare channels first, then connections. With (1,3), (0,5) and (0,5) for loops 0 to
      // 2, loop 1 wins: it has fewer channels than loop 0, and the strict comparison keeps it over
      // its equal, loop 2.
      if (std::pair(channelsOn[i], acceptedOn[i]) < std::pair(channelsOn[best], acceptedOn[best])) best = i;
    }
    return best;
  }
  // f() on the edge's loop, its result handed back to the caller's loop.
  template <class F>
  static Task<std::invoke_result_t<F&>> call(F f) {
    // Takes f by value so that the callable lives in this coroutine's frame until it has run on
    // the other loop.
    co_return f();
  }
  template <class F>
  Task<std::invoke_result_t<F&>> onEdgeLoop(F f) {
    // On the edge's loop f runs at once, without suspending. From any other loop it is spawned on
    // ex, and the caller stays suspended until the result is back, so f may capture the caller's
    // locals by reference. The result is stored in a variable, so f has to return a value, not
    // void.
    auto here = co_await boost::asio::this_coro::executor;
    if (here != ex) {
      auto done = co_await boost::asio::co_spawn(ex, call(std::move(f)), boost::asio::use_awaitable);
      co_return done;
    }
    auto done = f();
    co_return done;
  }
  // A stream closed on its own loop: at once on the edge's, else posted there.
  void closeOnItsLoop(const StreamPtr& c) const {
    auto at = c->get_executor();
    if (at == ex) (void)c->close();
    else boost::asio::post(at, [c] { (void)c->close(); });
  }

  // The value of the session cookie, when it names a logged-in session.
  static std::optional<std::string> session(FakeEdge& edge, const http::Request& r) {
    // A request can carry several cookies of this name; stale ones are passed over and the first
    // that names a live session counts.
    for (const auto& c : r.cookies(kEdgeSessionCookie)) {
      if (edge.sessions_.contains(c.value)) return c.value;
    }
    return std::nullopt;
  }

  // A JSON reply, chosen without awaiting anything (records built inside
  // an await expression trip a g++ 12 coroutine fault).
  struct Answer {
    int status = 200;
    std::string json;
    std::vector<http::Cookie> cookies;
    bool poolConnect = false;
    bool plain = false;  // a text body, not JSON
    // A pool connect's: the script's answer to it, read on the edge's loop.
    bool session = false;
    int channelStatus = 200;
    bool silent = false;
    std::string afterReply;
  };
  template <class T>
  static Answer reply(const T& record, int status = 200) {
    // The values are positional: status, json, cookies, poolConnect. A new member placed among
    // these in Answer would shift them.
    return {status, json::encode(record), {}, false};
  }
  // Has to run on the edge's loop, as it reads the script and changes sessions and ports. It never
  // suspends, so no other request gets in between.
  Answer answer(FakeEdge& edge, const http::Request& r, const std::string& text);

  // A request body; the JSON text null (sent by calls without a body) reads
  // as the zero record.
  template <class T>
  static Result<T> body(const std::string& text) {
    T v{};
    QRY_CHECK(json::decode(text, v));
    return v;
  }

  Task<Status> serve(http::ResponseWriter& w, http::Request& r);
  Task<Status> poolConnect(FakeEdge& edge, const Answer& a, http::ResponseWriter& w);
  // Both hold the state, which may outlive the fake while they wind down.
  static Task<void> acceptLoop(std::shared_ptr<Impl> impl);
  static Task<void> serveOne(std::shared_ptr<Impl> impl, StreamPtr stream, std::size_t loop);
};

Task<Status> FakeEdge::Impl::serve(http::ResponseWriter& w, http::Request& r) {
  // Holding the fake for the whole request keeps its fields valid across the awaits below.
  auto edge = self.lock();
  if (!edge) co_return platform::fail("fake edge is gone");
  // A body that cannot be read ends the call here, before the request is added to the edge's list.
  auto text = co_await http::readAll(*r.body, 1 << 20);
  if (!text) co_return platform::fail(text.error());
  // Taken before the hop to the edge's loop: inside record the running executor may be ex, and the
  // channel would be counted on the wrong loop.
  auto here = co_await boost::asio::this_coro::executor;
  const std::size_t loop = loopOf(here);
  auto record = [&] {
    edge->requests.push_back({r.method, r.url.path, *text, std::string(r.header.get("Cookie"))});
    Answer a = answer(*edge, r, *text);
    // Counts just the channels that will get a 200 reply, and does so before the reply is sent, so
    // the next pickLoop already sees this one.
    if (a.poolConnect && a.session && a.channelStatus == 200 && !a.silent) ++channelsOn[loop];
    return a;
  };
  Answer a = co_await onEdgeLoop(record);
  // Has to come before the check for empty JSON, since a pool connect carries none and would be
  // answered as not found.
  if (a.poolConnect) co_return co_await poolConnect(*edge, a, w);
  // Empty JSON is what answer() returns for a path it does not know.
  if (a.json.empty()) co_return co_await http::notFound(w);
  for (const auto& c : a.cookies) http::setCookie(w, c);
  w.header().set("Content-Type", a.plain ? "text/plain; charset=utf-8" : "application/json");
  w.writeHeader(a.status);
  co_return co_await w.write(a.json);
}

// Tries the paths from top to bottom, and the order matters. Info, auth, isauth, register and
// logout come before the session check and deal with a missing session themselves; what follows it
// may rely on sid, apart from the pool connect. Scripted refusals stand ahead of the branch that
// would succeed.
FakeEdge::Impl::Answer FakeEdge::Impl::answer(FakeEdge& edge_, const http::Request& r, const std::string& text_) {
  FakeEdge* edge = &edge_;
  const std::string* text = &text_;
  const std::string& path = r.url.path;
  const EdgeScript& s = edge->script;
  auto sid = session(*edge, r);

  // Calls that need a logged-in session answer this without one.
  wirlet::BasicResponse noSession{.Status = false, .Message = "", .Error = "session not authenticated"};

  if (path == "/api/v1.0/info") {
    std::string caller = s.infoAddress;
    if (caller.empty()) {
      auto split = platform::splitHostPort(r.remoteAddr);
      caller = split ? split->first : r.remoteAddr;
    }
    wirlet::InfoResponse info{.Status = s.infoError.empty(), .Error = s.infoError, .Version = "fake-edge",
                              .Address = caller};
    return reply(info);
  }
  if (path == "/api/v1.0/auth") {
    auto req = body<wirlet::AuthRequest>(*text);
    if (!req) return reply(wirlet::AuthResponse{.Error = req.error().message()}, 400);
    // The old session ends before the key is checked, so a refused login also leaves the caller
    // without one. A body that fails to decode has returned above and keeps it.
    if (sid) edge->sessions_.erase(*sid);
    wirlet::AuthResponse res;
    // A scripted refusal wins even over the right key. Either refusal is sent with HTTP status
    // 200, and the error is in the JSON.
    if (!s.authRefusal.empty() || req->Key != s.key) {
      res.Error = s.authRefusal.empty() ? "invalid tunnel key" : s.authRefusal;
      res.MaxBandwidth = s.bandwidthUsed;
      return reply(res);
    }
    std::string value = vemo::rand::String(32);
    // The key is kept with the session because a key deletion later compares against it.
    edge->sessions_[value] = req->Key;
    res.Status = true;
    res.MaxPoolSize = s.poolSize;
    res.Previous = s.previous;
    Answer a = reply(res);
    a.cookies.push_back({.name = std::string(kEdgeSessionCookie), .value = value, .path = "/", .httpOnly = true});
    return a;
  }
  if (path == "/api/v1.0/isauth") {
    return reply(wirlet::IsAuthResponse{.Status = true, .IsAuth = sid.has_value()});
  }
  if (path == "/api/v1.0/register") {
    auto req = body<wirlet::RegisterRequest>(*text);
    if (!req) return reply(wirlet::RegisterResponse{.Error = req.error().message()}, 400);
    if (req->Token != s.registerToken) return reply(wirlet::RegisterResponse{.Error = "invalid token"});
    // The key is built from the ID, so "box" gets "key-box". It is not stored: a later login with
    // it works only if script.key holds the same text.
    return reply(wirlet::RegisterResponse{.Status = true, .Key = "key-" + req->ID,
                                                         .Hostname = req->Hostname.empty() ? "t1.edge.test" : req->Hostname});
  }
  if (path == "/api/v1.0/logout") {
    if (!sid) return reply(noSession);
    edge->sessions_.erase(*sid);
    Answer a = reply(wirlet::BasicResponse{.Status = true, .Message = "logged out"});
    // The path has to equal the one set at login, because a client tells cookies apart by path;
    // the negative age makes it drop the cookie.
    a.cookies.push_back({.name = std::string(kEdgeSessionCookie), .value = "", .path = "/", .maxAge = -1});
    return a;
  }
  // A pool connect passes without a session because poolConnect() refuses it in its own way, with
  // a plain 403.
  if (!sid && path != "/api/v1.0/pool/connect") return reply(noSession);

  if (path == "/api/v1.0/key/delete") {
    if (!s.deleteKeyRefusal.empty()) return reply(wirlet::BasicResponse{.Error = s.deleteKeyRefusal});
    auto req = body<wirlet::AuthRequest>(*text);
    // The session check above guarantees that this entry exists, so the index finds the key from
    // login and adds nothing.
    if (!req || req->Key != edge->sessions_[*sid])
      return reply(wirlet::BasicResponse{.Error = "key does not match the session"});
    return reply(wirlet::BasicResponse{.Status = true});
  }
  if (path == "/api/v1.0/tunnel/edit" && !s.editRefusal.empty()) {
    return reply(wirlet::BasicResponse{.Error = s.editRefusal});
  }
  if (path == "/api/v1.0/keepalive" || path == "/api/v1.0/tunnel/edit") {
    return reply(wirlet::BasicResponse{.Status = true});
  }
  // Fails make alone; list and drop are answered as usual. It returns before onRelay, so the hook
  // does not see the request, though the list of requests has it.
  if (path == "/api/v1.0/relay/make" && s.relayFailure) {
    return {.status = 500, .json = "internal error\n", .plain = true};
  }
  if (path == "/api/v1.0/relay/make" || path == "/api/v1.0/relay/list" || path == "/api/v1.0/relay/drop") {
    auto req = body<wirlet::RelayRequest>(*text);
    if (req && edge->onRelay && path != "/api/v1.0/relay/list") edge->onRelay(path, *req);
    // relayStatus false refuses make, list and drop alike. With relayStatus true and dropStatus
    // false, make and list still answer true and drop answers false.
    const bool status = s.relayStatus && (s.dropStatus || path != "/api/v1.0/relay/drop");
    wirlet::RelayResponse res{.Status = status};
    if (!status) res.Error = "relay refused";
    if (req) {
      for (const auto& h : req->Https) {
        wirlet::HttpServiceResponse entry{.Http = h, .Status = status};
        // A scripted answer replaces the entry's status but not the reply's: with relayStatus
        // false and a true answer for this domain, the entry says true inside a reply that says
        // false.
        if (auto a = s.httpAnswers.find(h.Domain); a != s.httpAnswers.end()) {
          entry.Status = a->second.status;
          entry.DomainUnverified = a->second.domainUnverified;
          entry.PlanLimitation = a->second.planLimitation;
          entry.Message = a->second.message;
        }
        res.Https.push_back(std::move(entry));
      }
      auto portEntry = [&](int port) {
        wirlet::PortServiceResponse entry{.Port = port, .Status = status};
        if (auto a = s.portAnswers.find(port); a != s.portAnswers.end()) {
          entry.Status = a->second.status;
          entry.Message = a->second.message;
        }
        res.Ports.push_back(std::move(entry));
      };
      for (const auto& p : req->Ports) portEntry(p.Port);
      for (int p : s.extraPorts) portEntry(p);
      // Port mappings have no scripted answers, so they follow the status of the whole reply.
      for (const auto& m : req->PortMappings) res.PortMappings.push_back({.ListenPort = m.ListenPort, .Status = status});
    }
    return reply(res);
  }
  if ((path == "/api/v1.0/port/allocate" || path == "/api/v1.0/port/release") && !s.portRefusal.empty()) {
    return reply(wirlet::PortMgmtResponse{.Message = s.portRefusal});
  }
  if (path == "/api/v1.0/port/allocate") {
    auto req = body<wirlet::PortRequest>(*text);
    // A request for port 0, or one whose body does not decode, takes the next number from the
    // counter: 20000 first, then 20001.
    std::uint16_t port = req && req->Port != 0 ? req->Port : nextPort++;
    edge->ports.push_back(port);
    return reply(wirlet::PortMgmtResponse{.Port = port, .Status = true});
  }
  if (path == "/api/v1.0/port/release") {
    auto req = body<wirlet::PortRequest>(*text);
    std::uint16_t port = req ? req->Port : 0;
    auto it = std::find(edge->ports.begin(), edge->ports.end(), port);
    if (it == edge->ports.end())
      return reply(wirlet::PortMgmtResponse{.Port = port, .Error = "port not allocated"});
    edge->ports.erase(it);
    return reply(wirlet::PortMgmtResponse{.Port = port, .Status = true});
  }
  if (path == "/api/v1.0/releases/clients") {
    return reply(wirlet::ReleaseResponse{.Status = s.releasesError.empty(), .Error = s.releasesError,
                                         .Releases = s.releases});
  }
  if (path == "/api/v1.0/pool/connect") {
    return {.poolConnect = true, .session = sid.has_value(), .channelStatus = s.dataChannelStatus,
            .silent = s.dataChannelSilent, .afterReply = s.afterReply};
  }
  return {};
}

// Runs on the connection's loop, working from the values answer() copied out of the script.
// Refusals have to be written before the hijack, while the connection still speaks HTTP through w.
Task<Status> FakeEdge::Impl::poolConnect(FakeEdge& edge, const Answer& a, http::ResponseWriter& w) {
  if (!a.session) {
    w.writeHeader(403);
    co_return co_await w.write("session not authenticated\n");
  }
  if (a.channelStatus != 200) {
    w.writeHeader(a.channelStatus);
    co_return co_await w.write("data channel refused\n");
  }
  auto taken = co_await w.hijack();
  if (!taken) co_return platform::fail(taken.error());
  if (a.silent) {
    // Returns true only because onEdgeLoop needs a value to hand back.
    auto keep = [&] {
      edge.channels.push_back(taken->stream);  // held open, never answered
      return true;
    };
    (void)co_await onEdgeLoop(keep);
    co_return platform::ok();
  }
  // After the hijack the reply is written by hand. Sending afterReply in the same write lets a
  // client receive channel bytes together with the header, which it must not lose.
  QRY_CO_CHECK(co_await taken->stream->write("HTTP/1.1 200 OK\r\n\r\n" + a.afterReply));
  // Bytes the HTTP server had already read past the request belong to the channel, so they are put
  // back in front of the stream.
  auto channel = platform::withPrefix(taken->stream, std::move(taken->buffered));
  // The hook takes the channel over: it is not put in channels, so neither cutChannel() nor
  // close() reaches it.
  if (edge.onDataChannel) {
    edge.onDataChannel(std::move(channel));
    co_return platform::ok();
  }
  if (channel->get_executor() != ex) co_return channel->close();  // connection loops need onDataChannel
  // The place in this list is the index cutChannel() takes. The pool gets the same stream, so
  // closing it here is a fault the pool sees.
  edge.channels.push_back(channel);
  if (edge.pool) platform::spawn(ex, edge.pool->Pool(std::move(channel), true, false), "fake edge channel");
  co_return platform::ok();
}

Task<void> FakeEdge::Impl::acceptLoop(std::shared_ptr<Impl> impl) {
  while (true) {
    // The loop is needed before the wait, as acceptOn takes it as an argument. Counts that change
    // during the wait affect the connection after this one.
    const std::size_t loop = impl->pickLoop();
    auto conn = co_await impl->listener->acceptOn(impl->loops[loop]);
    if (!conn) co_return;
    // A connection that arrived while the edge was closing is dropped, not served.
    if (impl->closed) {
      (*conn)->close();
      co_return;
    }
    ++impl->acceptedOn[loop];
    platform::spawn(impl->loops[loop], serveOne(impl, *conn, loop), "fake edge connection");
  }
}

Task<void> FakeEdge::Impl::serveOne(std::shared_ptr<Impl> impl, StreamPtr stream, std::size_t loop) {
  if (impl->options.tls) {
    platform::TlsServerConfig config;
    // The callback holds the certificate itself and so does not depend on the state. It presents
    // the same one whatever server name the client asks for.
    auto pick = impl->cert;
    config.certificate = [pick](const platform::ClientHello&) -> Task<Result<platform::CertificatePtr>> {
      co_return pick;
    };
    // A data channel takes over its whole connection, which HTTP/2 with its shared connection
    // would not allow.
    config.alpn = {"http/1.1"};
    auto secured = co_await platform::tlsServer(stream, std::move(config));
    if (!secured) co_return;
    stream = *secured;
  }
  // The edge may have closed during the handshake, so this looks again before serving.
  if (impl->closed) co_return;
  auto server = impl->servers[loop];
  co_await server->serveConn(stream, impl->options.tls);
}

Result<std::shared_ptr<FakeEdge>> FakeEdge::start(platform::Executor ex, Options options) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<FakeEdge> edge(new FakeEdge());
  edge->impl_ = std::make_shared<Impl>();
  Impl& impl = *edge->impl_;
  impl.ex = ex;
  impl.options = options;
  // Weak, because the fake owns this state: a strong pointer back would keep both alive and the
  // destructor would never run.
  impl.self = edge;
  if (options.tls) {
    impl.ca = std::make_unique<testing::TestCa>("fake edge CA");
    impl.cert = impl.ca->issue({"127.0.0.1", "localhost"});
  }
  if (options.serverPool) {
    auto resolver = options.resolver;
    if (options.socksPort > 0) resolver = std::make_shared<SocksJoiner>(options.socksPort, std::move(resolver));
    edge->pool = tunnel::NewConnPool(std::move(resolver), options.poolOptions);
  }
  QRY_TRY(impl.listener, platform::listenTcp(ex, options.address));
  // The servers keep the handler and the state keeps the servers, so a strong pointer in the
  // handler would be a cycle.
  std::weak_ptr<Impl> weak = edge->impl_;
  auto handler = http::handlerFunc([weak](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    auto impl = weak.lock();
    if (!impl) co_return platform::fail("fake edge is gone");
    co_return co_await impl->serve(w, r);
  });
  // The edge's loop has to be index 0: loopOf() falls back to it and close() treats servers[0] as
  // the one it may close directly. Servers and both counters use the same indexes.
  impl.loops.push_back(ex);
  impl.loops.insert(impl.loops.end(), options.connectionLoops.begin(), options.connectionLoops.end());
  for (const auto& loop : impl.loops) impl.servers.push_back(http::Server::make(loop, handler));
  impl.channelsOn.assign(impl.loops.size(), 0);
  impl.acceptedOn.assign(impl.loops.size(), 0);
  // Spawned last, because the loop indexes the servers and counters filled above.
  platform::spawn(ex, Impl::acceptLoop(edge->impl_), "fake edge accept");
  return edge;
}

FakeEdge::~FakeEdge() { close(); }

void FakeEdge::close() {
  // A second call does nothing, so a test may close the edge itself before the destructor does.
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  impl_->listener->close();
  impl_->servers[0]->close();
  // The other servers belong to their own loops, so their closing is posted there; each lambda
  // holds its server until it has run.
  for (std::size_t i = 1; i < impl_->servers.size(); ++i)
    boost::asio::post(impl_->loops[i], [s = impl_->servers[i]] { s->close(); });
  for (auto& c : channels) impl_->closeOnItsLoop(c);
}

std::string FakeEdge::caFile() const { return impl_->ca ? impl_->ca->caFile() : std::string(); }

std::string FakeEdge::uri() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

Task<void> serveVisitors(std::shared_ptr<platform::TcpListener> l, tunnel::ConnPoolPtr pool, std::uint64_t flow) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Each copy is spawned and not awaited, so a long visitor does not hold up the next. The loop
  // ends when an accept fails, as it does once the listener is closed.
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    auto stream = pool->Relay(flow, *c);
    if (stream) {
      platform::spawn(ex, tunnel::RelayConnEx(*c, *stream, true), "visitor copy");
    } else {
      (void)(*c)->close();
    }
  }
}

Result<StreamPtr> FakeEdge::openStream(std::uint64_t flowID, std::string_view address) {
  if (!pool) return platform::fail("the fake edge has no channel pool");
  return testing::openStream(impl_->ex, pool, flowID, address);
}

// An index out of range does nothing. The closed channel keeps its place in the list, so the other
// indexes stay valid.
void FakeEdge::cutChannel(std::size_t i) {
  if (i < channels.size()) (void)channels[i]->close();
}

std::uint16_t FakeEdge::port() const { return impl_->listener->port(); }

std::vector<std::string> FakeEdge::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.path);
  return out;
}

std::vector<std::string> FakeEdge::relayPaths() const {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    // The prefix also matches "/api/v1.0/relay/list", so list requests appear beside make and
    // drop.
    if (r.path.starts_with("/api/v1.0/relay/")) out.push_back(r.path);
  }
  return out;
}

}  // namespace qrytide::fakes
