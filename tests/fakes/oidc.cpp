/*
 * Plays an OpenID provider on a loopback port so that a login flow can be tested without a real
 * one. start() opens the listener, takes the base address from its port and spawns the server,
 * whose requests go through serve() to the discovery document, the key set or token(). The tests
 * steer it through public fields that are read anew for each request, so a change takes effect
 * with the next call. claims() and sign() produce the ID tokens, and the key set publishes the
 * public half of the key that signs them.
 */
#include "fakes/oidc.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "platform/http/server.h"
#include "platform/json.h"

namespace qrytide::fakes {

namespace http = platform::http;
using platform::Task;

namespace {

// Used both in the header of signed tokens and in the /jwks entry; the two must agree for a client
// that looks its key up by id.
constexpr std::string_view kKid = "fake-es256";

Task<platform::Status> reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  co_return co_await w.write(body);
}

}  // namespace

FakeOidcProvider::FakeOidcProvider() : key_(*platform::jose::EcKey::generate()) {}

std::shared_ptr<FakeOidcProvider> FakeOidcProvider::start(platform::Executor ex) {
  auto listener = platform::listenTcp(ex, "127.0.0.1:0");
  if (!listener) throw std::runtime_error("fake oidc provider: " + listener.error().message());
  std::shared_ptr<FakeOidcProvider> p(new FakeOidcProvider());
  p->url_ = fmt::format("http://127.0.0.1:{}", (*listener)->port());
  p->issuer = p->url_;
  p->listener_ = std::move(*listener);
  // The provider owns the server and the server owns this handler, so a shared pointer here would
  // form a cycle and the destructor, which calls stop(), would never run.
  std::weak_ptr<FakeOidcProvider> weak = p;
  p->server_ = http::Server::make(ex, http::handlerFunc([weak](http::ResponseWriter& w, http::Request& r) -> Task<platform::Status> {
    auto self = weak.lock();
    if (!self) co_return platform::fail("fake oidc provider is gone");
    co_return co_await self->serve(w, r);
  }));
  // The server and listener are passed as parameters because those are kept in the coroutine
  // frame, while captures would die with the temporary lambda.
  platform::spawn(ex, [](std::shared_ptr<http::Server> s, std::shared_ptr<platform::TcpListener> l) -> Task<void> {
    (void)co_await s->serve(std::move(l));
  }(p->server_, p->listener_), "fake oidc provider");
  return p;
}

FakeOidcProvider::~FakeOidcProvider() { stop(); }

// Also run by the destructor, so after an explicit stop() both closes are called a second time.
void FakeOidcProvider::stop() {
  if (listener_) (void)listener_->close();
  if (server_) server_->close();
}

// At time 1000 the token has iat 1000 and exp 4600. `extra` is pasted in as text after a comma, so
// a name already present, such as exp, appears twice instead of being replaced.
std::string FakeOidcProvider::claims(std::string_view extra) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format(R"({{"iss":{},"aud":{},"sub":"alice","iat":{},"exp":{}{}{}}})", platform::json::quoteString(issuer),
                     platform::json::quoteString(clientId), now, now + 3600, extra.empty() ? "" : ",", extra);
}

std::string FakeOidcProvider::sign(std::string_view claims) const {
  return *platform::jose::signCompact(platform::jose::Signer::es256(key_), {.kid = std::string(kKid)}, claims);
}

Task<platform::Status> FakeOidcProvider::serve(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  if (path == "/.well-known/openid-configuration") {
    // Only the issuer follows the public field; the endpoints keep the real address and stay
    // reachable when a test names another issuer.
    co_return co_await reply(
        w, 200,
        fmt::format(R"({{"issuer":{},"authorization_endpoint":"{}/authorize","token_endpoint":"{}/token",)"
                    R"("jwks_uri":"{}/jwks","id_token_signing_alg_values_supported":["ES256"]}})",
                    platform::json::quoteString(issuer), url_, url_, url_));
  }
  if (path == "/jwks") {
    std::string jwk = key_.publicJwk().canonicalJson();
    // Position 1 is just behind the opening brace, and the trailing comma joins the new members to
    // those already there.
    jwk.insert(1, fmt::format(R"("kid":"{}","use":"sig","alg":"ES256",)", kKid));
    co_return co_await reply(w, 200, R"({"keys":[)" + jwk + "]}");
  }
  if (path == "/token" && r.method == "POST") co_return co_await token(w, r);
  co_return co_await http::notFound(w);
}

Task<platform::Status> FakeOidcProvider::token(http::ResponseWriter& w, http::Request& r) {
  QRY_CO_CHECK(co_await http::parseForm(r));
  FakeTokenRequest rec{std::string(r.header.get("Authorization")), r.postForm.value_or(http::Values())};
  // Recorded ahead of the scripted reply and the credential check, so a test also sees requests
  // that are refused.
  tokenRequests.push_back(rec);
  if (tokenReply) co_return co_await reply(w, tokenReply->first, tokenReply->second);

  // Credentials arrive form-escaped in Basic, plain in the body.
  bool known = false;
  if (accepts == Auth::basic) {
    auto basic = r.basicAuth();
    known = basic && http::queryUnescape(basic->first).value_or("") == clientId &&
            http::queryUnescape(basic->second).value_or("") == clientSecret;
  } else {
    // An Authorization header is refused here even when the form holds the right credentials,
    // which catches a client that sends both.
    known = rec.authorization.empty() && rec.form.get("client_id") == clientId &&
            rec.form.get("client_secret") == clientSecret;
  }
  if (!known) co_return co_await reply(w, 401, R"({"error":"invalid_client"})");
  if (rec.form.get("grant_type") != "authorization_code" || rec.form.get("code").empty()) {
    co_return co_await reply(w, 400, R"({"error":"invalid_grant"})");
  }
  // The closing brace is left off until the end so that id_token can still be appended.
  std::string body = R"({"access_token":"fake-access","token_type":"Bearer","expires_in":3600)";
  if (!idClaims.empty()) body += R"(,"id_token":")" + sign(idClaims) + "\"";
  co_return co_await reply(w, 200, body + "}");
}

}  // namespace qrytide::fakes
