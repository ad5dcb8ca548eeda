/*
 * Speaks to one edge server out of a list: JSON control calls, and raw connections turned into
 * data channels. Both share the transport state in base_, where the session cookie that the
 * control calls collect is copied into each data-channel request. A server must be selected by
 * RotateURI before any call, since that is what creates the HTTP client. Calls that change the
 * session hold mutex_ while their request runs; queries, relay and port calls and data channels do
 * not take it. The free functions at the end put a null check in front of the methods.
 */
#include "wirlet/client/tunnel.h"

#include <mutex>

#include "platform/http/url.h"
#include "platform/json.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "wirlet/discovery.h"

namespace qrytide::wirlet::client {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

const Error& ErrInvalidClient() {
  static const Error e = Error::sentinel("wirlet client invalid (nil) pointer");
  return e;
}

namespace {
// The JSON text a call without a body sends.
const std::string kNullBody = "null\n";

// Guards the pointer alone, not the client behind it; DefaultClient hands out a reference of its
// own, which stays valid after the default is replaced.
std::mutex defaultMutex;
TunnelPtr defaultClient;

// A false status as an error, the peer's text taken verbatim.
template <class T>
Result<T> judged(Result<T> r, std::string T::*text) {
  if (r && !r->Status) return platform::fail(Error((*r).*text));
  return r;
}
// Unlike judged, keeps the decoded reply next to the error when the peer answers with a false
// status, so the caller can still read its other fields. Only a call that brought no reply gives
// nullopt. The error is built before the reply is moved out, as it reads the reply's text.
template <class T>
Replied<T> replied(Result<T> r, std::string T::*text) {
  if (!r) return {std::nullopt, platform::fail(r.error())};
  Status st = platform::ok();
  if (!r->Status) st = platform::fail(Error((*r).*text));
  return {std::move(*r), std::move(st)};
}
}  // namespace

TunnelPtr DefaultClient() {
  std::lock_guard lock(defaultMutex);
  return defaultClient;
}

void SetDefaultClient(TunnelPtr client) {
  TunnelPtr old;
  {
    std::lock_guard lock(defaultMutex);
    old = std::exchange(defaultClient, std::move(client));
  }
  // The old client goes outside the lock.
}

// Leaves the object without an HTTP client: until RotateURI has run init, calls fail with "request
// before init".
Tunnel::Tunnel(std::vector<std::string> uris, bool insecure, bool doh)
    : base_(doh, insecure), serverURIs_(std::move(uris)) {}

Tunnel::~Tunnel() = default;

Task<Result<TunnelPtr>> newTunnelWithURI(std::string uri, bool insecure, bool doh) {
  if (uri.empty()) co_return platform::fail("URI is invalid");
  // Parsed only to reject a malformed URI before discovery; the list that serverURIs returns is
  // what the tunnel uses. Should that list be empty, newTunnelWithURIs fails.
  auto parsed = platform::http::parseUrl(uri);
  if (!parsed) co_return platform::fail(parsed.error());
  auto uris = co_await serverURIs(uri, doh);
  co_return newTunnelWithURIs(std::move(uris), insecure, doh);
}

Result<TunnelPtr> newTunnelWithURIs(std::vector<std::string> uris, bool insecure, bool doh) {
  if (uris.empty()) return platform::fail("URI is invalid");
  TunnelPtr t(new Tunnel(std::move(uris), insecure, doh));
  QRY_CHECK(t->RotateURI());
  return t;
}

// Moves to the next server and wraps at the end: with three URIs, index 2 gives (2 + 1) % 3 = 0,
// and -1, which URI() treats as none selected, gives 0 too. The list must not be empty, which
// newTunnelWithURIs ensures. The jar is emptied even when init fails, because init can return
// before it replaces the old client, whose cookies belong to the previous server.
Status Tunnel::RotateURI() {
  idxURI_ = (idxURI_ + 1) % static_cast<int>(serverURIs_.size());
  base_.baseURI = serverURIs_[idxURI_];
  auto st = base_.init();
  base_.emptyCookieJar();
  return st;
}

std::string Tunnel::URI() const { return idxURI_ < 0 ? std::string() : serverURIs_[idxURI_]; }

// The settings stay in base_, so that init and resetTransport can install the dialer again. Only
// dial uses it, thus only data channels; the JSON calls go through the HTTP client's own
// transport.
Status Tunnel::UseSOCKS(std::string address, std::string user, std::string password) {
  base_.socksAddr = std::move(address);
  base_.socksUser = std::move(user);
  base_.socksPass = std::move(password);
  return base_.initSocksDialer();
}

// Takes no lock, as Auth calls it with mutex_ already held. The dropped status carries no news:
// resetTransport could fail only on an empty SOCKS address, and it skips the dialer in that case.
void Tunnel::reset() {
  base_.emptyCookieJar();
  (void)base_.resetTransport();
}

Task<Status> Tunnel::Reset() {
  auto lock = co_await mutex_.lock();
  base_.emptyCookieJar();
  co_return base_.resetTransport();
}

// A server that answers with a false status counts as a failed test too, because Info turns it
// into an error.
Task<std::pair<bool, Status>> Tunnel::TestConnection() {
  auto info = co_await Info();
  if (!info) co_return std::pair<bool, Status>{false, platform::fail(info.error())};
  co_return std::pair<bool, Status>{true, platform::ok()};
}

// Does not look at the HTTP status: the reply's body is decoded whatever it is, and callers judge
// success by the decoded fields. It takes no lock, so it can run with or without mutex_ held.
template <class T>
Task<Result<T>> Tunnel::call(std::string method, std::string path, std::string body) {
  auto reply = co_await base_.requestJson(std::move(method), std::move(path), std::move(body));
  if (!reply) co_return platform::fail(reply.error());
  co_return json::decodeAs<T>(reply->body);
}

Task<Result<InfoResponse>> Tunnel::Info() {
  auto r = co_await call<InfoResponse>("GET", "/api/v1.0/info", kNullBody);
  co_return judged(std::move(r), &InfoResponse::Error);
}

Task<Replied<AuthResponse>> Tunnel::Auth(std::string key, std::string version, std::string os, std::string arch,
                                         bool updated, bool dashboard) {
  // Held from the reset to the end of the call, so that another Auth, Register or Reset cannot
  // touch the jar or the session in between.
  auto lock = co_await mutex_.lock();
  reset();
  AuthRequest req{.Key = std::move(key), .Version = std::move(version), .OS = std::move(os),
                  .Arch = std::move(arch), .Updated = updated, .Dashboard = dashboard};
  auto r = co_await call<AuthResponse>("POST", "/api/v1.0/auth", json::encode(req));
  // Three outcomes: an accepted key stores the limits, a refused one clears them, and a call that
  // failed without a reply leaves the earlier values. This must come before replied, which moves r
  // away.
  if (r && r->Status) {
    MaxPoolSize = r->MaxPoolSize;
    MaxBandwidth = r->MaxBandwidth;
    Previous = r->Previous;
  } else if (r) {
    MaxPoolSize = 0;
    MaxBandwidth = false;
    Previous.reset();
  }
  co_return replied(std::move(r), &AuthResponse::Error);
}

Task<Result<bool>> Tunnel::IsAuth() {
  auto reply = co_await call<IsAuthResponse>("GET", "/api/v1.0/isauth", kNullBody);
  auto r = judged(std::move(reply), &IsAuthResponse::Error);
  if (!r) co_return platform::fail(r.error());
  // A signed-out session is a value, not an error: a true Status with IsAuth false returns false.
  co_return r->IsAuth;
}

Task<Replied<RegisterResponse>> Tunnel::Register(const RegisterRequest* request) {
  if (!request) co_return Replied<RegisterResponse>{std::nullopt, platform::fail("invalid (nil) register request argument")};
  // Encoded before the first co_await, so the caller's request is not read again once this
  // coroutine has suspended.
  std::string body = json::encode(*request);
  auto lock = co_await mutex_.lock();
  auto r = co_await call<RegisterResponse>("POST", "/api/v1.0/register", std::move(body));
  co_return replied(std::move(r), &RegisterResponse::Error);
}

Task<Replied<BasicResponse>> Tunnel::DeleteAuthKey(std::string key) {
  auto lock = co_await mutex_.lock();
  AuthRequest req{.Key = std::move(key)};
  auto r = co_await call<BasicResponse>("POST", "/api/v1.0/key/delete", json::encode(req));
  co_return replied(std::move(r), &BasicResponse::Error);
}

Task<Result<BasicResponse>> Tunnel::Logout() {
  // A placeholder that lets the result outlive the locked block; the call inside overwrites it.
  Result<BasicResponse> r = platform::fail("logout did not run");
  {
    auto lock = co_await mutex_.lock();
    r = co_await call<BasicResponse>("GET", "/api/v1.0/logout", kNullBody);
  }
  // The next session starts with an empty jar and a new transport, whatever
  // the edge server answered.
  reset();
  co_return judged(std::move(r), &BasicResponse::Error);
}

Task<Result<BasicResponse>> Tunnel::KeepAlive() {
  auto r = co_await call<BasicResponse>("GET", "/api/v1.0/keepalive", kNullBody);
  co_return judged(std::move(r), &BasicResponse::Error);
}

Task<Result<BasicResponse>> Tunnel::EditTunnel(std::string name, std::string hostname) {
  EditTunRequest req{.Name = std::move(name), .Hostname = std::move(hostname)};
  auto r = co_await call<BasicResponse>("POST", "/api/v1.0/tunnel/edit", json::encode(req));
  co_return judged(std::move(r), &BasicResponse::Error);
}

// Not a coroutine: the request is encoded before this returns, so the reference need not outlive
// the call. The decoded reply is passed on without judged, which leaves a refusal for the caller
// to find in it. The other relay calls and the port calls work the same way.
Task<Result<RelayResponse>> Tunnel::MakeRelay(const RelayRequest& request) {
  return call<RelayResponse>("POST", "/api/v1.0/relay/make", json::encode(request));
}

Task<Result<RelayResponse>> Tunnel::ListRelays(const TunRequest& request) {
  return call<RelayResponse>("POST", "/api/v1.0/relay/list", json::encode(request));
}

Task<Result<RelayResponse>> Tunnel::DropRelay(const RelayRequest& request) {
  return call<RelayResponse>("POST", "/api/v1.0/relay/drop", json::encode(request));
}

Task<Result<PortMgmtResponse>> Tunnel::AllocatePort(std::vector<int> ports) {
  if (ports.empty()) return call<PortMgmtResponse>("GET", "/api/v1.0/port/allocate", kNullBody);
  // Only the first port is sent, cut to its low 16 bits: 70000 becomes 4464.
  PortRequest req{.Port = static_cast<std::uint16_t>(ports.front() & 0xffff)};
  return call<PortMgmtResponse>("POST", "/api/v1.0/port/allocate", json::encode(req));
}

Task<Result<PortMgmtResponse>> Tunnel::ReleasePort(const PortRequest& request) {
  return call<PortMgmtResponse>("POST", "/api/v1.0/port/release", json::encode(request));
}

Task<Result<std::vector<Software>>> Tunnel::ClientReleases() {
  auto reply = co_await call<ReleaseResponse>("GET", "/api/v1.0/releases/clients", kNullBody);
  auto r = judged(std::move(reply), &ReleaseResponse::Error);
  if (!r) co_return platform::fail(r.error());
  co_return std::move(r->Releases);
}

// Server, port and cookie are all taken before the first co_await, so a RotateURI during the dial
// cannot mix the values of two servers.
Task<Result<StreamPtr>> Tunnel::PoolConnect(std::chrono::milliseconds limit) {
  std::string url = base_.baseURI + std::string(kPoolConnectPath);
  auto parsed = platform::http::parseUrl(url);
  if (!parsed) co_return platform::fail(parsed.error());
  bool tls = base_.tls;
  // The name without its port, for dialling and for the TLS server name; the Host header takes
  // parsed->host, which keeps the port. For edge.example with port 8443 these are "edge.example"
  // and "edge.example:8443".
  std::string host = parsed->hostname();
  std::string port = parsed->port();
  // A URI that names a port carries the data channels on that port too.
  if (port.empty()) port = tls ? "443" : "80";
  auto http = base_.httpClient();
  // The request bypasses the HTTP client, so the session cookie has to be copied from its jar by
  // hand.
  std::string cookie = http ? http->cookieHeader(url) : std::string();
  std::string request = dataChannelRequest(parsed->host, parsed->requestUri(), cookie);

  auto raw = co_await base_.dial("tcp", platform::joinHostPort(host, port));
  if (!raw) co_return platform::fail(raw.error());
  StreamPtr conn = *raw;
  // One deadline on the raw connection bounds the TLS handshake, the request
  // and the reply; it is lifted once the channel is handed over.
  conn->setDeadline(platform::steadyClock().after(limit));
  if (tls) {
    platform::TlsClientConfig config;  // named: a temporary in the await trips g++ 12
    config.serverName = host;
    config.insecure = base_.insecure;
    auto secured = co_await platform::tlsClient(conn, std::move(config));
    if (!secured) co_return platform::fail(secured.error());
    conn = *secured;
  }
  auto channel = co_await requestDataChannel(conn, std::move(request));
  // Lifted on the raw connection, where it was set: under TLS conn is by now the stream on top of
  // it. Left in place, it would cut off a working channel once limit had passed. The limit starts
  // after the dial and does not cover it.
  if (channel) (*raw)->setDeadline(platform::kNoDeadline);
  co_return channel;
}

bool IsValid(const TunnelPtr& t) { return t != nullptr; }

// A null client has nothing to reset and counts as success, while the wrappers below report
// ErrInvalidClient. They all hold t by reference, so the caller's pointer must live until the task
// has finished.
Task<Status> Reset(const TunnelPtr& t) {
  if (!t) co_return platform::ok();
  co_return co_await t->Reset();
}

Task<Replied<AuthResponse>> Auth(const TunnelPtr& t, std::string key, std::string version, std::string os,
                                 std::string arch, bool updated, bool dashboard) {
  if (!t) co_return Replied<AuthResponse>{std::nullopt, platform::fail(ErrInvalidClient())};
  co_return co_await t->Auth(std::move(key), std::move(version), std::move(os), std::move(arch), updated, dashboard);
}

Task<Replied<RegisterResponse>> Register(const TunnelPtr& t, const RegisterRequest* request) {
  if (!t) co_return Replied<RegisterResponse>{std::nullopt, platform::fail(ErrInvalidClient())};
  co_return co_await t->Register(request);
}

Task<Replied<BasicResponse>> DeleteAuthKey(const TunnelPtr& t, std::string key) {
  if (!t) co_return Replied<BasicResponse>{std::nullopt, platform::fail(ErrInvalidClient())};
  co_return co_await t->DeleteAuthKey(std::move(key));
}

Task<Result<BasicResponse>> Logout(const TunnelPtr& t) {
  if (!t) co_return platform::fail(ErrInvalidClient());
  co_return co_await t->Logout();
}

}  // namespace qrytide::wirlet::client
