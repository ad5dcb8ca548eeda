#include "modules/api/auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "modules/api/reply.h"
#include "platform/digest.h"
#include "platform/http/header.h"
#include "platform/http/reply.h"
#include "vemo/password/password.h"
#include "wirlet/session.h"

namespace qrytide::api {

namespace webapp = vemo::webapp;
using platform::Status;
using platform::Task;

namespace {

// The dashboard's static assets, open to everyone. Plain text prefixes:
// "/favicon.ico" is one of them too.
constexpr std::string_view kOpenPrefixes[] = {"/css", "/fa", "/images", "/js"};

using platform::sha256;

// Equal texts, in a time that does not depend on where they differ (nor on
// their lengths beyond hashing them).
bool sameSecret(std::string_view a, std::string_view b) {
  auto da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::vector<std::string>& stateChangingRoutes() {
  static std::vector<std::string> routes;
  return routes;
}

std::string_view envToken() {
  const char* v = std::getenv(kAPITokenEnv.data());
  return v ? std::string_view(v) : std::string_view();
}

class Gate final : public http::Handler {
 public:
  Gate(std::shared_ptr<AuthMiddleware> auth, http::HandlerPtr next) : auth_(std::move(auth)), next_(std::move(next)) {}

  Task<Status> serveHttp(http::ResponseWriter& w, http::Request& r) override {
    // Held across the waits below: the gate may be replaced meanwhile.
    auto auth = auth_;
    auto next = next_;
    const std::string& path = r.url.path;
    // A page on another site may make the browser send this: refused before
    // any credential is looked at, so also where none is set.
    if (isStateChanging(r) && isCrossSite(r)) {
      if (!path.starts_with("/api") && auth->pageRefusal()) co_return co_await auth->pageRefusal()(w, r);
      const wirlet::BasicResponse refusal{.Error = std::string(kCrossSiteRefused)};
      (void)co_await jsonEncode(w, refusal, 403);
      co_return platform::ok();
    }
    // An API body past the limit is never read.
    if (path.starts_with("/api") && r.contentLength > static_cast<std::int64_t>(kMaxRequestBody)) {
      const wirlet::BasicResponse refusal{.Error = "request body too large"};
      (void)co_await jsonEncode(w, refusal, 413);
      co_return platform::ok();
    }
    for (auto prefix : kOpenPrefixes) {
      if (path.starts_with(prefix)) co_return co_await next->serveHttp(w, r);
    }
    // The checks' results go through a flag: g++ 12 miscompiles
    // `if (!co_await ...) co_return` in a member coroutine.
    bool pass = true;
    if (path.starts_with("/api")) {
      if (auth->isAPIAuthEnabled()) pass = co_await auth->validateAPIAccess(w, r);
    } else if (auth->isDashboardAuthEnabled()) {
      webapp::SetRequestDomain(r.host, http::SameSite::strict);
      pass = co_await auth->validateDashboardAccess(w, r);
    }
    if (!pass) co_return platform::ok();
    co_return co_await next->serveHttp(w, r);
  }

 private:
  std::shared_ptr<AuthMiddleware> auth_;
  http::HandlerPtr next_;
};

}  // namespace

void AddStateChangingRoute(std::string pattern) {
  auto& routes = stateChangingRoutes();
  if (std::find(routes.begin(), routes.end(), pattern) == routes.end()) routes.push_back(std::move(pattern));
}

bool isStateChanging(const http::Request& r) {
  const std::string& m = r.method;
  if (m != "GET" && m != "HEAD" && m != "OPTIONS" && m != "TRACE") return true;
  const std::string& path = r.url.path;
  if (path.starts_with("/api")) return true;
  for (const auto& route : stateChangingRoutes()) {
    if (route.ends_with('/') ? path.starts_with(route) : path == route) return true;
  }
  return false;
}

bool isCrossSite(const http::Request& r) {
  if (r.header.has("Sec-Fetch-Site")) {
    auto site = r.header.get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  if (r.header.has("Origin")) {
    const std::string own = (r.tls ? "https://" : "http://") + r.host;
    if (!http::equalFold(r.header.get("Origin"), own)) return true;
  }
  return false;
}

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(Configuration* config) {
  return std::make_shared<AuthMiddleware>(config);
}

http::HandlerPtr AuthMiddleware::Middleware(http::HandlerPtr next) {
  return std::make_shared<Gate>(shared_from_this(), std::move(next));
}

api::Middleware AuthMiddleware::Bind() {
  return [self = shared_from_this()](http::HandlerPtr next) { return self->Middleware(std::move(next)); };
}

std::string AuthMiddleware::apiHash() const {
  return config_ && config_->Auth ? config_->Auth->API : std::string();
}

bool AuthMiddleware::isAPIAuthEnabled() const { return !envToken().empty() || !apiHash().empty(); }

bool AuthMiddleware::isDashboardAuthEnabled() const { return config_ && RequiresAuth(config_->Auth); }

Task<bool> AuthMiddleware::validateAPIAccess(http::ResponseWriter& w, http::Request& r) {
  std::string key(r.header.get(kAPIKeyHeader));
  if (key.empty()) {
    (void)co_await http::error(w, "API token required", 401);
    co_return false;
  }
  const KeyAnswer answer = co_await checkAPIKey(std::move(key), r.clientGone);
  if (answer == KeyAnswer::busy) {
    (void)co_await http::error(w, "too many API key checks at once, try again later", 503);
  } else if (answer != KeyAnswer::valid) {
    (void)co_await http::error(w, "Invalid API token", 401);
  }
  co_return answer == KeyAnswer::valid;
}

bool AuthMiddleware::rememberedKey(const std::string& hash, const Digest& key) const {
  return haveVerified_ && verifiedHash_ == hash && CRYPTO_memcmp(verifiedKey_.data(), key.data(), key.size()) == 0;
}

Task<AuthMiddleware::KeyAnswer> AuthMiddleware::checkAPIKey(std::string key, std::function<bool()> clientGone) {
  auto self = shared_from_this();
  if (auto env = envToken(); !env.empty() && sameSecret(env, key)) co_return KeyAnswer::valid;
  std::string hash = apiHash();
  if (hash.empty()) co_return KeyAnswer::invalid;
  const Digest digest = sha256(key);
  if (rememberedKey(hash, digest)) co_return KeyAnswer::valid;
  // A request whose key is checked already waits for that check's answer.
  for (const auto& queued : checks_) {
    if (queued->hash != hash || CRYPTO_memcmp(queued->key.data(), digest.data(), digest.size()) != 0) continue;
    auto check = queued;
    check->clients.push_back(std::move(clientGone));
    (void)co_await check->done.wait();
    co_return check->answer;
  }
  if (checks_.size() >= kMaxKeyChecks) co_return KeyAnswer::busy;
  auto check = std::make_shared<KeyCheck>();
  check->key = digest;
  check->hash = hash;
  check->clients.push_back(std::move(clientGone));
  checks_.push_back(check);
  // One derivation at a time: a burst of requests queues here instead of
  // taking every worker, and those carrying a key verified meanwhile pass
  // without a derivation of their own.
  auto locked = co_await verifying_.lock();
  KeyAnswer answer = KeyAnswer::invalid;
  if (locked && rememberedKey(hash, digest)) {
    answer = KeyAnswer::valid;
  } else if (locked && !check->abandoned()) {
    ++derivations_;
    auto job = [key = std::move(key), hash] { return vemo::password::VerifyText(key, hash); };
    auto verified = co_await platform::offload(std::move(job));
    if (verified && *verified) {
      verifiedHash_ = hash;
      verifiedKey_ = digest;
      haveVerified_ = true;
      answer = KeyAnswer::valid;
    }
  }
  check->answer = answer;
  std::erase(checks_, check);
  check->done.set();
  co_return answer;
}

bool AuthMiddleware::KeyCheck::abandoned() const {
  return std::ranges::all_of(clients, [](const auto& gone) { return gone && gone(); });
}

Task<bool> AuthMiddleware::validateDashboardAccess(http::ResponseWriter& w, http::Request& r) {
  if (r.url.path == "/login") co_return true;
  // A request without a session cookie is only redirected: a signed-out
  // visitor gets no session of its own to hold until it expires.
  if (!r.cookie(webapp::CookieName())) {
    (void)co_await http::redirect(w, r, "/login", 302);
    co_return false;
  }
  auto session = webapp::StartSession(&w, &r);
  if (session && session->GetString(kAuthDashboard).first == "true") co_return true;
  (void)co_await http::redirect(w, r, "/login", 302);
  co_return false;
}

Task<bool> ValidatePassword(std::string password, std::string hash) {
  auto job = [password = std::move(password), hash = std::move(hash)] {
    return vemo::password::VerifyText(password, hash);
  };
  auto verified = co_await platform::offload(std::move(job));
  co_return verified && *verified;
}

void SetAuthentication(const webapp::SessionPtr& session, bool authenticated) {
  if (!session) return;
  if (authenticated) {
    session->Set(std::string(kAuthDashboard), std::string("true"));
  } else {
    session->Erase(kAuthDashboard);
  }
}

void ClearAuthentication(http::ResponseWriter& w, http::Request& r) {
  SetAuthentication(webapp::StartSession(&w, &r), false);
}

}  // namespace qrytide::api
