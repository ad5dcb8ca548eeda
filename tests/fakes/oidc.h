// A fake OpenID provider for the tokens a real one will not hand out (another
// nonce, a foreign audience, an expired token, a malformed reply): discovery,
// a key set and a token endpoint that mints ID tokens with a test key (ES256)
// from the claims the test sets. No login pages: a test makes up its codes.
//
//   auto op = FakeOidcProvider::start(ex);
//   op->idClaims = op->claims(R"("nonce":"n1","email":"a@site.test")");
//   ... exchange any code at op->url() + "/token" ...
//
// Everything runs on the loop of the executor it was started on; tests change
// its fields from coroutines on that loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/jose/jose.h"
#include "platform/loop.h"
#include "platform/tcp.h"

namespace qrytide::platform::http {
class Server;
}

namespace qrytide::fakes {

// One request to the token endpoint.
struct FakeTokenRequest {
  std::string authorization;  // the Authorization header
  platform::http::Values form;
};

class FakeOidcProvider {
 public:
  // Listens on a free loopback port; throws when it cannot.
  static std::shared_ptr<FakeOidcProvider> start(platform::Executor ex);
  ~FakeOidcProvider();
  void stop();

  // "http://127.0.0.1:<port>": the issuer, unless `issuer` says otherwise.
  std::string url() const { return url_; }

  std::string issuer;  // what the discovery document names
  std::string clientId = "tunnel-client";
  std::string clientSecret = "tunnel-secret";
  // Where the token endpoint accepts the client's credentials.
  enum class Auth { basic, body } accepts = Auth::basic;
  // The claims (a JSON object) of the ID token the token endpoint hands out;
  // empty: the reply has no id_token.
  std::string idClaims;
  // Set: the token endpoint answers with this status and body instead.
  std::optional<std::pair<int, std::string>> tokenReply;
  std::vector<FakeTokenRequest> tokenRequests;

  // Claims of a good ID token from this provider (iss, aud, sub, iat, an exp
  // an hour ahead) with `extra` members (JSON text without braces) added.
  std::string claims(std::string_view extra = {}) const;
  // A compact JWS of the claims, signed with the provider's key.
  std::string sign(std::string_view claims) const;

 private:
  FakeOidcProvider();
  platform::Task<platform::Status> serve(platform::http::ResponseWriter& w, platform::http::Request& r);
  platform::Task<platform::Status> token(platform::http::ResponseWriter& w, platform::http::Request& r);

  std::string url_;
  platform::jose::EcKey key_;
  std::shared_ptr<platform::TcpListener> listener_;
  std::shared_ptr<platform::http::Server> server_;
};

}  // namespace qrytide::fakes
