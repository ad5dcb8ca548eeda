/*
 * Imitates the hosted service's web API in memory, with its own event loop answering while the
 * test's thread calls setters and reads back what arrived. A connection passes from the accept
 * loop, through a TLS handshake if that is switched on, to the HTTP server and then to handle(),
 * which records the request and asks serve() for the answer. The setters and serve() share the
 * state in Impl under one mutex, so a change made by a test applies from the next request on.
 * Signing in through /auth stores a session value, and the account calls compare the request's
 * cookie with it.
 */
#include "fakes/service/fake_service.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/http/cookie.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/loop.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "support/archives.h"
#include "support/testcerts.h"
#include "vemo/crypto/rand/rand.h"

namespace qrytide::fakes {

namespace http = platform::http;
namespace json = platform::json;
using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kPrefix = "/api/v1.0";
constexpr std::string_view kCookieName = "session";

std::string statusReply(bool status, std::string_view message, std::string_view error) {
  return json::encode(quarrytide::BasicResponse{status, std::string(message), std::string(error)});
}

// {"status":true,"<key>":<value>}
template <class T>
std::string listReply(std::string_view key, const T& value) {
  // The encoded value may end in a newline, which is cut off so that it can sit inside the outer
  // object: key "servers" and value "[1]\n" give {"status":true,"servers":[1]} and one final
  // newline. The key is inserted without escaping.
  std::string v = json::encode(value);
  if (!v.empty() && v.back() == '\n') v.pop_back();
  return fmt::format("{{\"status\":true,\"{}\":{}}}\n", key, v);
}

// Carries the result of serve() out of the locked section, so that handle() can write it after the
// mutex is released.
struct Answer {
  int status = 200;
  std::string body;
  std::optional<http::Cookie> cookie;
};

}  // namespace

// The members above the mutex are set up by the constructor before requests are served and are
// read without locking. Those below it are touched by both the loop and the test's thread, and
// need the mutex.
struct FakeService::Impl {
  Options options;
  std::optional<testing::TestCa> ca;
  platform::CertificatePtr certificate;
  platform::Loop loop;
  std::unique_ptr<platform::TcpListener> listener;
  std::shared_ptr<http::Server> server;
  int port = 0;

  mutable std::mutex mutex;
  std::string accountKey = "fake-account-key";
  std::string email = "user@fake.test";
  std::string password = "fake-password";
  std::string token = "fake-token";
  SignIn signIn;
  int pendingPolls = 1;
  std::map<std::string, int> polls;  // sign-in value -> polls so far
  std::vector<quarrytide::Server> servers;
  std::string joinHost = "edge.fake.test";
  std::string joinKey = "fake-server-key";
  std::vector<quarrytide::Software> releases;
  std::vector<quarrytide::Subdomain> subdomains;
  std::vector<quarrytide::Domain> domains;
  std::vector<quarrytide::Tunnel> tunnels;
  std::map<std::string, Answer> scripts;
  std::string session;  // the cookie value handed out by the last Auth
  std::vector<Recorded> recorded;

  // Takes the error before the message, the reverse of statusReply(), because most failures carry
  // no message.
  static Answer fail(int status, std::string_view error, std::string_view message = {}) {
    return {status, statusReply(false, message, error), std::nullopt};
  }

  // Any decoding error becomes nullopt; the callers turn that into a 400 answer.
  template <class Request>
  static std::optional<Request> decodeBody(const std::string& body) {
    auto r = json::decodeAs<Request>(body);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::string identAuthSuccess() const {
    quarrytide::IdentAuthResponse r{.Status = true, .Message = "success", .Key = signIn.apiKey,
                                    .Hostname = signIn.hostname, .TunnelID = signIn.tunnelID,
                                    .Region = signIn.region};
    return json::encode(r);
  }

  // The caller holds the mutex. Without the check for an empty session, a cookie "session=" would
  // count as logged in before the first /auth. If the header holds several cookies of that name,
  // one match is enough.
  bool loggedIn(const std::string& cookieHeader) const {
    if (session.empty()) return false;
    http::Header h;
    h.add("Cookie", cookieHeader);
    for (const auto& c : http::readCookies(h, kCookieName)) {
      if (c.value == session) return true;
    }
    return false;
  }

  // The built-in behaviour of one call; the caller holds the mutex.
  Answer serve(const std::string& method, const std::string& path, const Recorded& rec) {
    // Scripts are looked up before the prefix, method and session checks. A scripted path may
    // therefore lie outside "/api/v1.0", as the release files do, and answers any method without a
    // login.
    if (auto it = scripts.find(path); it != scripts.end()) return it->second;
    if (!path.starts_with(kPrefix)) return fail(404, "not found");
    std::string call = path.substr(kPrefix.size());
    // Methods other than POST are not told apart: the reading calls below accept each of them.
    bool post = method == "POST";

    if (call == "/ping" && !post) return {200, statusReply(true, "pong", ""), std::nullopt};
    if (call == "/auth" && post) {
      auto req = decodeBody<quarrytide::AuthRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      if (req->Key != accountKey) return fail(401, "invalid account key");
      // Each successful call replaces the session, so a cookie from an earlier one stops working.
      session = vemo::rand::String(32);
      http::Cookie c{.name = std::string(kCookieName), .value = session, .path = "/", .httpOnly = true};
      return {200, statusReply(true, "authenticated", ""), c};
    }
    if (call == "/releases/clients" && !post) return {200, listReply("releases", releases), std::nullopt};
    if (call == "/client/init" && !post) {
      std::string value = vemo::rand::String(16);
      // Registers the value; identauth answers 404 for a value that was not handed out here.
      polls[value] = 0;
      quarrytide::IdentResponse r{.Status = true, .Message = "open the address to sign in", .Value = value,
                                  .URL = "https://fake.test/ident/" + value};
      return {200, json::encode(r), std::nullopt};
    }
    if (call.starts_with("/client/identauth/") && !post) {
      auto it = polls.find(call.substr(std::string_view("/client/identauth/").size()));
      if (it == polls.end()) return fail(404, "unknown sign-in");
      // Compares first and counts afterwards. With pendingPolls at 1, the first poll tests 0 < 1
      // and gets 403, the second tests 1 < 1 and succeeds; with 0 the first poll succeeds. The
      // limit is read at each poll, so changing it also affects sign-ins already under way.
      if (it->second++ < pendingPolls) return fail(403, "sign-in is pending", "pending");
      return {200, identAuthSuccess(), std::nullopt};
    }
    if (call == "/client/init/login" && post) {
      auto req = decodeBody<quarrytide::LoginRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      if (req->Email != email || req->Password != password) {
        return fail(401, "invalid e-mail or password", "login failed");
      }
      return {200, identAuthSuccess(), std::nullopt};
    }
    if (call == "/client/init/token" && post) {
      auto req = decodeBody<quarrytide::ClientInitTokenRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      if (req->Token != token) return fail(401, "invalid token", "token refused");
      return {200, identAuthSuccess(), std::nullopt};
    }

    // Everything below belongs to the account.
    if (!loggedIn(rec.cookie)) return fail(401, "not authenticated");
    if (call == "/auth/check" && !post) return {200, statusReply(true, "", ""), std::nullopt};
    if (call == "/server" && !post) return {200, listReply("servers", servers), std::nullopt};
    if (call == "/server/join" && post) {
      auto req = decodeBody<quarrytide::ServerJoinRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      // Either a region or a server id is enough, and the choice does not alter the reply, which
      // comes from setJoin().
      if (req->Region.empty() && req->ServerID.IsZero()) return fail(400, "no server or region given");
      quarrytide::ServerJoinResponse r{.Status = true, .ServerHost = joinHost, .ServerKey = joinKey};
      return {200, json::encode(r), std::nullopt};
    }
    if (call == "/tunnel/shutdown" && post) {
      auto req = decodeBody<quarrytide::ShutdownTunRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      // Only the message depends on Remove; the list set by setTunnels() stays as it is.
      return {200, statusReply(true, req->Remove ? "tunnel removed" : "tunnel shut down", ""), std::nullopt};
    }
    if (call == "/tunnel/list" && !post) return {200, listReply("tunnel", tunnels), std::nullopt};
    if (call == "/domain/subdomain" && !post) return {200, listReply("subdomains", subdomains), std::nullopt};
    if (call == "/domain/subdomain/reserve" && post) {
      auto req = decodeBody<quarrytide::DomainRequest>(rec.body);
      if (!req || req->Subdomain.empty()) return fail(400, "no subdomain given");
      // The list checked here includes names given through setSubdomains() as well as those
      // reserved earlier, so reserving the same name twice gives 409.
      for (const auto& s : subdomains) {
        if (s.Value == req->Subdomain) return fail(409, "subdomain is taken");
      }
      quarrytide::Subdomain s;
      s.Value = req->Subdomain;
      subdomains.push_back(s);
      return {200, statusReply(true, "reserved", ""), std::nullopt};
    }
    if (call == "/domain/subdomain/edit" && post) {
      auto req = decodeBody<quarrytide::SubdomainEditRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      // The action is checked and echoed as the message, but the stored subdomains are not
      // changed.
      if (req->Action != "save" && req->Action != "reset" && req->Action != "release") {
        return fail(400, "unknown action");
      }
      return {200, statusReply(true, req->Action, ""), std::nullopt};
    }
    if (call == "/domain/custom" && !post) return {200, listReply("domains", domains), std::nullopt};
    if (call == "/domain/custom/verify" && post) {
      auto req = decodeBody<quarrytide::DomainRequest>(rec.body);
      if (!req || req->Domain.empty()) return fail(400, "no domain given");
      for (const auto& d : domains) {
        // Answers with a list of one under the same key as the full listing, not with a bare
        // object.
        if (d.Name == req->Domain) return {200, listReply("domains", std::vector{d}), std::nullopt};
      }
      return fail(404, "domain is not registered");
    }
    if (call == "/domain/custom/delete" && post) {
      auto req = decodeBody<quarrytide::DomainRequest>(rec.body);
      if (!req) return fail(400, "invalid request body");
      // The number of erased entries doubles as the check for existence: zero means the name was
      // not in the list.
      auto n = std::erase_if(domains, [&](const quarrytide::Domain& d) { return d.Name == req->Domain; });
      if (n == 0) return fail(404, "domain is not registered");
      return {200, statusReply(true, "deleted", ""), std::nullopt};
    }
    return fail(404, "not found");
  }

  Task<Status> handle(http::ResponseWriter& w, http::Request& r) {
    // Reads at most 1 << 20 bytes, which is 1 MiB. If reading fails, the request is still recorded
    // and served, with an empty body.
    auto body = co_await http::readAll(*r.body, 1 << 20);
    Recorded rec{.method = r.method, .target = r.requestUri, .body = body ? *body : std::string(),
                 .cookie = std::string(r.header.get("Cookie")),
                 .contentType = std::string(r.header.get("Content-Type")),
                 .accept = std::string(r.header.get("Accept"))};
    Answer a;
    {
      // The lock covers recording and answering but ends before the first write. Holding it across
      // a co_await would block the setters for as long as a client is slow to read. Since
      // recording comes first, a client that has its reply can count on finding the request in
      // requests().
      std::lock_guard lock(mutex);
      recorded.push_back(rec);
      a = serve(r.method, r.url.path, rec);
    }
    w.header().set("Content-Type", "application/json");
    if (a.cookie) http::setCookie(w, *a.cookie);
    w.writeHeader(a.status);
    co_return co_await w.write(a.body);
  }

  // Runs as a coroutine of its own for each connection, so a slow handshake does not keep others
  // from being accepted. A failed handshake just ends it, and nothing is recorded.
  Task<void> serveTls(platform::StreamPtr conn) {
    // The same certificate is offered whatever name the client asks for, and HTTP/1.1 is the only
    // protocol offered.
    platform::TlsServerConfig config{
        .certificate = [cert = certificate](const platform::ClientHello&)
            -> Task<platform::Result<platform::CertificatePtr>> { co_return cert; },
        .alpn = {"http/1.1"}};
    auto tls = co_await platform::tlsServer(std::move(conn), std::move(config));
    if (!tls) co_return;
    co_await server->serveConn(*tls, true);
  }

  // Ends at the first failed accept, which is also how closing the listener in the destructor
  // brings it to an end.
  Task<void> acceptLoop() {
    for (;;) {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      if (options.tls) {
        platform::spawn(loop.executor(), serveTls(*conn), "fake service TLS connection");
      } else {
        platform::spawn(loop.executor(), server->serveConn(*conn, false), "fake service connection");
      }
    }
  }
};

// The order matters: the certificate, listener, port and server are all in place before the loop
// starts and the accept loop is spawned, since that coroutine uses them without locking. Throws if
// no port can be opened.
FakeService::FakeService(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->ca.emplace("fake service CA");
    // Covers the host in baseURL() as well as "localhost", so that clients which check the host
    // name accept either.
    impl_->certificate = impl_->ca->issue({"127.0.0.1", "localhost"});
  }
  auto& loop = impl_->loop;
  auto listener = platform::listenTcp(loop.executor(), "127.0.0.1:0");
  if (!listener) throw std::runtime_error("FakeService: " + listener.error().message());
  impl_->listener = std::move(*listener);
  impl_->port = impl_->listener->port();
  // The handler gets a plain pointer because Impl owns the server; a shared pointer would keep
  // Impl alive through its own member.
  Impl* self = impl_.get();
  impl_->server = http::Server::make(loop.executor(), http::handlerFunc([self](http::ResponseWriter& w,
                                                                              http::Request& r) {
    return self->handle(w, r);
  }));
  loop.start();
  platform::spawn(loop.executor(), impl_->acceptLoop(), "fake service accept");
}

// The listener and server are closed from a coroutine on the loop that uses them, and the loop is
// stopped after that. Impl is released last, once this body is done, because the handler and the
// accept loop refer to it by plain pointer.
FakeService::~FakeService() {
  auto* self = impl_.get();
  self->loop.run([](Impl* s) -> Task<void> {
    s->listener->close();
    s->server->close();
    co_return;
  }(self));
  self->loop.stop();
}

// These four read without the mutex, as the values behind them are fixed once the constructor has
// finished.
int FakeService::port() const { return impl_->port; }
std::string FakeService::scheme() const { return impl_->options.tls ? "https" : "http"; }
std::string FakeService::caFile() const { return impl_->ca ? impl_->ca->caFile() : std::string(); }
std::string FakeService::baseURL() const { return fmt::format("{}://127.0.0.1:{}", scheme(), port()); }

// Generates setters that replace one member under the mutex. The old value is dropped as a whole:
// setServers() does not add to the list.
#define FAKE_SETTER(name, type, member)     \
  void FakeService::name(type value) {      \
    std::lock_guard lock(impl_->mutex);     \
    impl_->member = std::move(value);       \
  }
FAKE_SETTER(setAccountKey, std::string, accountKey)
FAKE_SETTER(setToken, std::string, token)
FAKE_SETTER(setSignIn, SignIn, signIn)
FAKE_SETTER(setPendingPolls, int, pendingPolls)
FAKE_SETTER(setServers, std::vector<quarrytide::Server>, servers)
FAKE_SETTER(setReleases, std::vector<quarrytide::Software>, releases)
FAKE_SETTER(setSubdomains, std::vector<quarrytide::Subdomain>, subdomains)
FAKE_SETTER(setDomains, std::vector<quarrytide::Domain>, domains)
FAKE_SETTER(setTunnels, std::vector<quarrytide::Tunnel>, tunnels)
#undef FAKE_SETTER

void FakeService::setLogin(std::string email, std::string password) {
  // Both values change under one lock, so a login request cannot meet the new address with the old
  // password.
  std::lock_guard lock(impl_->mutex);
  impl_->email = std::move(email);
  impl_->password = std::move(password);
}

void FakeService::setJoin(std::string serverHost, std::string serverKey) {
  std::lock_guard lock(impl_->mutex);
  impl_->joinHost = std::move(serverHost);
  impl_->joinKey = std::move(serverKey);
}

// For version "1.2.0" and arch "x86-64" the file is "1.2.0-x86-64.tar.gz" and the program inside
// it is "qrytide_1.2.0/qrytide".
quarrytide::Software FakeService::serveRelease(const std::string& version, const std::string& executable,
                                               const std::string& arch) {
  std::string name = version + "-" + arch + ".tar.gz";
  std::string data = testing::makeTarGz({{.path = "qrytide_" + version + "/qrytide", .contents = executable}});
  // The download is an ordinary script, so clearScripts() takes it away too, and a second call
  // with the same version and arch replaces it.
  script("/files/" + name, 200, data);
  quarrytide::Software s;
  s.OS = "linux";
  s.Arch = arch;
  s.Kind = "Archive";
  s.Filename = name;
  s.Version = version;
  s.URL = baseURL() + "/files/" + name;
  // Size and digest are those of the packed archive, the bytes a client downloads, not of the
  // executable inside.
  s.FileSize = static_cast<std::int32_t>(data.size());
  s.Hash = quarrytide::sha256Hex(data);
  return s;
}

// A later script for the same path replaces the earlier one, and it stays in force for repeated
// requests until cleared.
void FakeService::script(std::string path, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)] = Answer{status, std::move(body), std::nullopt};
}

void FakeService::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

// Follows the latest /auth, so a value fetched before another login no longer matches.
std::string FakeService::sessionCookie() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session.empty() ? std::string() : std::string(kCookieName) + "=" + impl_->session;
}

// Returns a copy made under the lock, so the caller can go through it while further requests are
// being recorded.
std::vector<FakeService::Recorded> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Empties only the record; the session, poll counts and scripts are kept.
void FakeService::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace qrytide::fakes
