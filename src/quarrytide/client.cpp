/*
 * Turns each function of the service API into one HTTP request and one decoded reply. Init builds
 * a session and swaps it into process-wide state under a mutex; a call copies the shared pointer
 * under that mutex, then does its network work without the lock. From there send chooses the body,
 * request marshals it, and call decodes the reply and makes a false status an error. callStrict
 * passes on either reply or error, callIdent both. Init must succeed before the first call, and
 * SetServiceCAFile affects only Inits that follow it.
 */
#include "quarrytide/client.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "doh/doh.h"
#include "platform/http/client.h"

namespace qrytide::quarrytide {

namespace http = platform::http;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// The base URL and client are published together, so a call never pairs one
// session's URL with another's cookie jar.
struct Session {
  // Ends with the host or port and has no path of its own, so the paths added to it must start
  // with a slash.
  std::string baseURL;
  std::shared_ptr<http::Client> client;
};

// The mutex guards both members below. A published Session is const and is replaced, not edited,
// so a thread that holds the pointer can read it without the lock.
struct State {
  std::mutex mutex;
  std::shared_ptr<const Session> session;
  std::string caFile;
};

// Built on first use, and once only even when several threads arrive together, as the language
// guarantees for a local static.
State& state() {
  static State s;
  return s;
}

// Returning a copy of the pointer keeps the session alive for the whole call. If Init replaces it
// meanwhile, the old one goes away when its last user lets go.
std::shared_ptr<const Session> current() {
  std::lock_guard lock(state().mutex);
  return state().session;
}

// Sends one call: the body as one JSON value and a newline ("null" for calls
// without one, GET included), whatever the reply's status code.
template <class Body>
Result<http::ClientResponse> request(const std::string& method, const Session& s, const std::string& path,
                                     const Body& body) {
  QRY_TRY(auto text, json::marshal(body));
  return s.client->sendJson(method, s.baseURL + path, std::move(text));
}

// Marks a call without a body; send replaces it with an empty optional, which is what marshals to
// "null".
struct NoBody {};

template <class Body>
Result<http::ClientResponse> send(const std::string& method, const std::string& path, const Body& body) {
  auto s = current();
  // There is no session before the first successful Init. This check makes an early call an error
  // where request would otherwise dereference null.
  if (!s) return fail("service API client is not initialised");
  // NoBody has no jsonFields, so the choice is made at compile time and marshal is not
  // instantiated for it.
  if constexpr (std::is_same_v<Body, NoBody>) {
    return request(method, *s, path, std::optional<int>());
  } else {
    return request(method, *s, path, body);
  }
}

// The reply record of a call, and with a false status an error carrying the
// reply's "error" text as it stands. The HTTP status code is not consulted.
template <class Reply>
struct Decoded {
  // Empty when sending or decoding failed; set beside the error when the service answered with a
  // false status.
  std::optional<Reply> reply;
  Status error;
};

template <class Reply, class Body>
Decoded<Reply> call(const std::string& method, const std::string& path, const Body& body) {
  auto reply = send(method, path, body);
  if (!reply) return {std::nullopt, std::unexpected(reply.error())};
  // One JSON value, as a stream decoder reads it: data after it is ignored.
  std::optional<Reply> decoded{std::in_place};
  // A decode that fails midway may have filled some fields, so the partial record is dropped and
  // only the error is returned.
  if (auto st = json::decodeFirst(reply->body, *decoded, json::DecodeLimits{.maxBytes = kMaxDecodeBytes}); !st)
    return {std::nullopt, std::unexpected(st.error())};
  if (!decoded->Status) {
    // Copied out first because a braced list is evaluated left to right: reading decoded->Error in
    // its second element would find the record already moved from.
    std::string text = decoded->Error;
    return {std::move(*decoded), fail(std::move(text))};
  }
  return {std::move(*decoded), platform::ok()};
}

// The calls that give no reply with an error.
template <class Reply, class Body = NoBody>
Result<Reply> callStrict(const std::string& method, const std::string& path, const Body& body = {}) {
  auto d = call<Reply>(method, path, body);
  // Tests the error and not the reply, since a false status sets both. Past this line the reply is
  // known to be there.
  if (!d.error) return std::unexpected(d.error.error());
  return std::move(*d.reply);
}

template <class Body>
IdentAuthResult callIdent(const std::string& method, const std::string& path, const Body& body) {
  auto d = call<IdentAuthResponse>(method, path, body);
  return {std::move(d.reply), std::move(d.error)};
}

// Host names through DNS-over-HTTPS, as the edge dialer resolves them: the
// first A record, or the system's resolution when the lookup fails or has none.
Result<std::vector<std::string>> resolveThroughDOH(const std::string& host) {
  auto r = doh::Lookup(host, doh::kTypeA);
  if (!r) return std::vector<std::string>{};
  auto a = r->A();
  if (a.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{a.front().Data};
}

}  // namespace

Status Init(const std::string& scheme, const std::string& host, int port, bool useDOH) {
  // Runs before the lock and before any shared state changes, which is how a bad host, port or
  // scheme leaves the old session in force.
  QRY_TRY(auto base, baseURL(scheme, host, port));
  http::ClientOptions options{.connectTimeout = kConnectTimeout,
                              .stallTimeout = kStallTimeout,
                              .maxBodyBytes = kMaxReplyBytes};
  // The pool and handshake settings are given only together with the DNS-over-HTTPS resolver;
  // otherwise the client's own defaults apply. The three limits above hold in both cases.
  if (useDOH) {
    options.resolver = resolveThroughDOH;
    options.maxIdleConnections = 100;
    options.idleTimeout = std::chrono::seconds(90);
    options.tlsHandshakeTimeout = std::chrono::seconds(10);
    options.expectContinueTimeout = std::chrono::seconds(1);
  }
  std::lock_guard lock(state().mutex);
  // Read under the same lock that covers the swap. The path is copied into the options, so a later
  // SetServiceCAFile does not touch this session.
  options.caFile = state().caFile;
  state().session = std::make_shared<const Session>(
      Session{.baseURL = std::move(base), .client = std::make_shared<http::Client>(std::move(options))});
  return platform::ok();
}

std::string BaseURL() {
  auto s = current();
  return s ? s->baseURL : std::string();
}

void SetServiceCAFile(std::string caFile) {
  std::lock_guard lock(state().mutex);
  state().caFile = std::move(caFile);
}

Result<BasicResponse> Auth(const std::string& key) {
  return callStrict<BasicResponse>("POST", "/api/v1.0/auth", AuthRequest{.Key = key});
}

// Gives true or an error: callStrict has already turned a false status into an error, so a refusal
// does not arrive as false. Ping works the same way.
Result<bool> AuthCheck() {
  QRY_TRY(auto r, callStrict<BasicResponse>("GET", "/api/v1.0/auth/check"));
  return r.Status;
}

Result<bool> Ping() {
  QRY_TRY(auto r, callStrict<BasicResponse>("GET", "/api/v1.0/ping"));
  return r.Status;
}

Result<IdentResponse> InitClient() { return callStrict<IdentResponse>("GET", "/api/v1.0/client/init"); }

IdentAuthResult InitWithLogin(const LoginRequest& request) {
  return callIdent("POST", "/api/v1.0/client/init/login", request);
}

IdentAuthResult InitWithToken(const ClientInitTokenRequest& request) {
  return callIdent("POST", "/api/v1.0/client/init/token", request);
}

IdentAuthResult CheckIdentAuth(const std::string& value) {
  // NoBody is passed explicitly because callIdent, unlike callStrict, has no default body.
  return callIdent("GET", "/api/v1.0/client/identauth/" + value, NoBody{});
}

Result<BasicResponse> ShutdownTunnel(const ShutdownTunRequest& request) {
  return callStrict<BasicResponse>("POST", "/api/v1.0/tunnel/shutdown", request);
}

Result<std::vector<Server>> ListServer(bool debug) {
  std::string path = "/api/v1.0/server";
  if (debug) path += "?debug=true";
  QRY_TRY(auto r, callStrict<ServerListResponse>("GET", path));
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the list would be copied.
  return std::move(r.Servers);
}

Result<ServerJoinResponse> JoinServer(const ServerJoinRequest& request) {
  return callStrict<ServerJoinResponse>("POST", "/api/v1.0/server/join", request);
}

Result<std::vector<Software>> ClientReleases() {
  QRY_TRY(auto r, callStrict<ReleaseResponse>("GET", "/api/v1.0/releases/clients"));
  return std::move(r.Releases);
}

Result<std::vector<Subdomain>> ListSubdomains() {
  QRY_TRY(auto r, callStrict<SubdomainListResponse>("GET", "/api/v1.0/domain/subdomain"));
  return std::move(r.Subdomains);
}

Result<BasicResponse> ReserveSubdomain(const DomainRequest& request) {
  return callStrict<BasicResponse>("POST", "/api/v1.0/domain/subdomain/reserve", request);
}

Result<BasicResponse> EditSubdomain(const SubdomainEditRequest& request) {
  return callStrict<BasicResponse>("POST", "/api/v1.0/domain/subdomain/edit", request);
}

Result<DomainListResponse> VerifyCustomDomain(const DomainRequest& request) {
  return callStrict<DomainListResponse>("POST", "/api/v1.0/domain/custom/verify", request);
}

Result<BasicResponse> DeleteCustomDomain(const DomainRequest& request) {
  return callStrict<BasicResponse>("POST", "/api/v1.0/domain/custom/delete", request);
}

Result<std::vector<Domain>> ListCustomDomains() {
  QRY_TRY(auto r, callStrict<DomainListResponse>("GET", "/api/v1.0/domain/custom"));
  return std::move(r.Domains);
}

Result<std::vector<Tunnel>> ListTunnels() {
  QRY_TRY(auto r, callStrict<TunListResponse>("GET", "/api/v1.0/tunnel/list"));
  return std::move(r.Tunnels);
}

}  // namespace qrytide::quarrytide
