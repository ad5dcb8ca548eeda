#include "modules/resolver/http.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "modules/inspector/inspector.h"
#include "modules/relay/file_server.h"
#include "modules/relay/gates.h"
#include "modules/relay/handlers.h"
#include "modules/relay/openid.h"
#include "modules/relay/reverse_proxy.h"
#include "modules/trace/trace.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "tunnel/conn.h"
#include "vemo/crypto/rand/rand.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::resolver {

namespace http = platform::http;
using platform::Status;
using platform::Task;

namespace {

// Draws of a visitor port before the search for a free one goes in order.
constexpr int kPortRedraws = 8;

constexpr RuleServerTexts kHttpTexts{
    .wrongFlow = "invalid traffic flow passed to this resolver",
    .access = "[http]: {}",
    .panic = "{}: [http-serveHTTP] recovered from panic in Http.ServeHTTP() - {}",
    .finished = "[http-serveHTTP]: finished processing chain",
};

// Passes requests on to a resolver that may be gone (the server must not
// keep its resolver alive: the resolver owns the server).
class WeakHandler final : public http::Handler {
 public:
  explicit WeakHandler(std::weak_ptr<RuleServer> target) : target_(std::move(target)) {}
  // The resolver's own task, without one of this handler's around it: it
  // holds its resolver from its first step, which runs as it is awaited.
  Task<Status> serveHttp(http::ResponseWriter& w, http::Request& r) override {
    auto target = target_.lock();
    if (!target) return unavailable(w);
    return target->serveHttp(w, r);
  }

 private:
  static Task<Status> unavailable(http::ResponseWriter& w) {
    w.writeHeader(503);
    co_return platform::ok();
  }

  std::weak_ptr<RuleServer> target_;
};

// The terminal step of the rule, or null when its reverse proxy cannot be
// built.
relay::HandlerPtr terminalStep(const wirlet::HttpServiceRule& rule) {
  if (!rule.WebRoot.empty() && !rule.UpstreamURL.empty()) {
    return relay::NewReverseProxyURL(rule.WebRoot, rule.UpstreamURL, rule.InsecureUpstream);
  }
  if (!rule.WebRoot.empty() && !rule.Destination.empty()) {
    return relay::NewReverseProxy(rule.WebRoot, rule.Destination, rule.Port, rule.InsecureUpstream);
  }
  if (!rule.WebRoot.empty()) return std::make_shared<relay::FileServer>(rule.WebRoot, rule.DefaultDoc);
  if (!rule.UpstreamURL.empty()) return relay::NewReverseProxyURL("", rule.UpstreamURL, rule.InsecureUpstream);
  if (!rule.Destination.empty()) {
    return relay::NewReverseProxy("", rule.Destination, rule.Port, rule.InsecureUpstream);
  }
  return std::make_shared<relay::HelloWorld>();
}

}  // namespace

Task<void> setupHttpChain(HttpRule rule, relay::Chain& chain, std::shared_ptr<Listener> listener) {
  if (!rule) co_return;
  const auto& hs = *rule;
  chain.Add(std::make_shared<relay::Forwarder>());
  if (hs.UseLetsEnc) chain.Add(std::make_shared<relay::ACMECHallenger>());
  if (hs.Redirect) chain.Add(std::make_shared<relay::SecureRedirect>());
  if (!hs.Password.empty() || !hs.BasicHTTPAuth.empty()) chain.Add(relay::NewAuthRedirect(rule));
  if (hs.Requires2FA && !hs.Password.empty()) chain.Add(relay::NewTwoFactorRedirect(rule));
  if (hs.OIDC) {
    // Named: g++ 12 destroys a defaulted braced argument of a coroutine twice.
    relay::OpenIDAuthOptions options;
    auto gate = co_await relay::NewOpenIDAuth(hs, options);
    if (!gate) {
      trace::Errorf("error initialize openid auth middleware: {}", gate.error().message());
      co_return;
    }
    chain.Add(*gate);
  }
  if (!hs.RedirectURL.empty()) chain.Add(relay::NewURLRedirect(hs.RedirectURL));
  if (!hs.RewriteHost.empty()) chain.Add(std::make_shared<relay::HostRewrite>(hs.Domain, hs.RewriteHost));
  if (hs.Inspect) chain.Add(std::make_shared<inspector::Relay>(std::move(listener)));
  chain.Add(terminalStep(hs));
}

// --- the rule server ---

RuleServer::RuleServer(platform::Executor ex, HttpRule rule, int port, RuleServerTexts texts)
    : ex_(std::move(ex)),
      flow_{.Protocol = "tcp", .DestHost = rule ? rule->Domain : std::string(), .SrcPort = port},
      service_(std::move(rule)),
      texts_(texts),
      listener_(NewListener(ex_)) {}

RuleServer::~RuleServer() {
  if (server_) server_->close();
  (void)listener_->Close();
  closeVisitors();
}

void RuleServer::closeVisitors() {
  // Taken out first: each close runs the callback that erases its entry.
  auto open = std::exchange(visitors_, {});
  for (auto& [text, weak] : open) {
    if (auto conn = weak.lock()) (void)conn->close();
  }
  sessions_.clear();
}

http::HandlerPtr RuleServer::forwarder() { return std::make_shared<WeakHandler>(weak_from_this()); }

void RuleServer::start(std::optional<platform::TlsServerConfig> tls, http::HandlerPtr handler) {
  // The store lets expired sessions go as sessions are started; the reaper,
  // which the first rule server starts (later calls do nothing), also frees
  // them when no visitor comes.
  vemo::webapp::DefaultStore().StartReaper(ex_);
  // The server's default header and idle limits stay on: a silent visitor
  // must not hold a connection for ever.
  server_ = http::Server::make(ex_, handler ? std::move(handler) : forwarder());
  platform::spawn(ex_, run(std::move(tls)), fmt::format("{} server", flow_.TupleString()));
}

Task<void> RuleServer::run(std::optional<platform::TlsServerConfig> tls) {
  // Held by the task only weakly: Close (or the last owner) ends it.
  auto weak = weak_from_this();
  auto server = server_;
  auto listener = listener_;
  {
    auto self = shared_from_this();
    co_await setupHttpChain(service_, chain_, listener_);
    if (closed_) co_return;
    serving_ = true;
  }
  if (tls) {
    (void)co_await server->serveTls(listener, std::move(*tls));
  } else {
    (void)co_await server->serve(listener);
  }
}

std::string RuleServer::newVisitor(const std::string& address, int& port) {
  auto drawOffset = [this] { return static_cast<int>((draw_ ? draw_() : vemo::rand::Int()) % kVisitorPorts); };
  // A port already in use by this visitor address is drawn again a few
  // times, then the ports after it are tried in turn, so the search ends.
  int offset = drawOffset();
  std::string text;
  for (int attempt = 0; attempt < kPortRedraws + kVisitorPorts; ++attempt) {
    port = kVisitorPortBase + offset;
    text = remoteAddr{address, port}.String();
    if (!visitors_.contains(text)) return text;
    offset = attempt + 1 < kPortRedraws ? drawOffset() : (offset + 1) % kVisitorPorts;
  }
  // Every port of the address is taken: this connection shares a text.
  return text;
}

Task<Status> RuleServer::Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) {
  if (flowID != flow_.ID()) {
    co_await stream->Close();
    co_return platform::fail(std::string(texts_.wrongFlow));
  }
  auto [address, has] = stream->GetIPAddress();
  if (!has || address.empty() || address == "::") address = std::string(kUnknownVisitor);
  int port = 0;
  std::string visitor = newVisitor(address, port);
  // The connection leaves with its Session when either side closes it.
  std::weak_ptr<RuleServer> weak = weak_from_this();
  auto closed = [weak](const remoteAddr& remote) {
    auto self = weak.lock();
    if (!self) return;
    auto text = remote.String();
    self->sessions_.erase(text);
    self->visitors_.erase(text);
  };
  // The server reads the stream itself: a close on either side ends the other.
  auto conn = NewRemoteAddrConn(stream, address, port, closed);
  visitors_.emplace(visitor, conn);
  if (auto st = co_await listener_->AcceptClient(conn); !st) {
    (void)conn->close();
    co_return platform::fail(st.error());
  }
  trace::Access(address, fmt::format(fmt::runtime(texts_.access), flow_.TupleString()));
  co_return platform::ok();
}

relay::SessionPtr RuleServer::getSession(const http::Request& r) {
  auto it = sessions_.find(r.remoteAddr);
  if (it != sessions_.end()) return it->second;
  auto session = std::make_shared<relay::Session>(flow_.ID(), flow_.TupleString(), r.remoteAddr);
  // Only the open visitor connections keep an entry; a request from any other
  // connection (a replay) gets a Session for itself alone.
  if (visitors_.contains(r.remoteAddr)) sessions_.emplace(r.remoteAddr, session);
  return session;
}

Task<Status> RuleServer::serveHttp(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  std::optional<std::string> failure;
  try {
    auto session = getSession(r);
    (void)co_await chain_.Serve(std::move(session), w, r);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure) {
    trace::Errorf("{}", fmt::format(fmt::runtime(texts_.panic), r.remoteAddr, *failure));
    w.writeHeader(500);
  }
  trace::Debug(texts_.finished);
  co_return platform::ok();
}

Status RuleServer::Close() {
  closed_ = true;
  (void)listener_->Close();
  if (server_) server_->close();
  closeVisitors();
  return platform::ok();
}

// --- the HTTP resolver ---

Http::Http(platform::Executor ex, HttpRule rule) : RuleServer(std::move(ex), std::move(rule), kHttpPort, kHttpTexts) {}

void Http::init() {
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->handle("/", forwarder());
  start(std::nullopt, mux);
}

std::shared_ptr<Http> newHttpResolver(platform::Executor ex, HttpRule rule) {
  auto h = std::make_shared<Http>(std::move(ex), std::move(rule));
  h->init();
  return h;
}

}  // namespace qrytide::resolver
