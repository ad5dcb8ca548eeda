// OpenIDAuth: sign-in, callback, sign-out and the token check of every
// request.
#include "modules/relay/openid.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "modules/trace/trace.h"
#include "platform/base64.h"
#include "platform/http/cookie.h"
#include "platform/http/reply.h"
#include "platform/jose/id_token.h"
#include "platform/json.h"
#include "platform/quote.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {

namespace webapp = vemo::webapp;
namespace json = platform::json;
namespace oidc = platform::oidc;
using WebSession = std::shared_ptr<webapp::Session>;

namespace {

// login writes these three session entries, callback reads and erases them, and logout drops
// whatever an unfinished sign-in left behind.
constexpr std::string_view kStateKey = "oidc_state";
constexpr std::string_view kNonceKey = "oidc_nonce";
constexpr std::string_view kReturnToKey = "oidc_return_to";
// Random bytes in each of the state and the nonce.
constexpr int kStateBytes = 32;

// The claims every request's token is read for.
struct UserClaims {
  std::string email;
  std::string name;
  std::string preferred_username;
  friend constexpr auto jsonFields(json::Tag<UserClaims>) {
    return json::fields(json::field("email", &UserClaims::email), json::field("name", &UserClaims::name),
                        json::field("preferred_username", &UserClaims::preferred_username));
  }
};

// The claims the callback reads.
struct CallbackClaims {
  std::string email;
  std::string name;
  std::string nonce;
  friend constexpr auto jsonFields(json::Tag<CallbackClaims>) {
    return json::fields(json::field("email", &CallbackClaims::email), json::field("name", &CallbackClaims::name),
                        json::field("nonce", &CallbackClaims::nonce));
  }
};

platform::Result<std::string> randomToken() {
  unsigned char b[kStateBytes];
  // RAND_bytes reports success only as 1. On any other result the buffer must not be used, so the
  // failure goes up and login answers 500.
  if (RAND_bytes(b, sizeof b) != 1) return platform::fail("crypto/rand: cannot read random bytes");
  return platform::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The state and the nonce of a new sign-in.
platform::Result<std::pair<std::string, std::string>> generateOIDCState() {
  // Two separate draws: the state travels through the browser's address, the nonce comes back
  // inside the ID token, and neither can be derived from the other.
  QRY_TRY(auto state, randomToken());
  QRY_TRY(auto nonce, randomToken());
  return std::pair{std::move(state), std::move(nonce)};
}

// login, callback and logout keep their state in the web session; a Host
// that has none is a failure inside the request (500).
void requireSession(const WebSession& s, const http::Request& r) {
  // The exception leaves Serve, and the chain turns it into the 500.
  if (!s) throw std::runtime_error(fmt::format("openid-auth: no web session for host {}", platform::quote(r.host)));
}

// Writer and request are taken by value, so this coroutine's frame keeps them alive while the
// reply is being sent. The text is only a view: the caller's text must outlive the await, as the
// string literals passed here do.
Task<Served> replyError(WriterPtr w, RequestPtr r, std::string_view text, int status) {
  (void)co_await http::error(*w, text, status);
  co_return Served{ResponseSent, std::move(w), std::move(r)};
}

// The address is a string of its own, not a view, because it is still read after the caller's
// arguments may have been moved from.
Task<Served> replyRedirect(WriterPtr w, RequestPtr r, std::string url) {
  (void)co_await http::redirect(*w, *r, url, 302);
  co_return Served{ResponseSent, std::move(w), std::move(r)};
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalizeOIDCPath(std::string_view value) {
  value = trimSpace(value);
  if (value.empty()) return {};
  // A value with a leading slash is taken as it stands and is not parsed, so a query in it would
  // stay part of the path. "cb" has no slash and ends up as "/cb" below.
  if (value.starts_with('/')) return std::string(value);
  auto u = http::parseUrl(value);
  if (!u || u->path.empty()) return "/" + std::string(value);
  return u->path.starts_with('/') ? u->path : "/" + u->path;
}

std::string sanitizeReturnTo(std::string_view value) {
  value = trimSpace(value);
  if (value.empty() || value.starts_with("//")) return "/";
  auto u = http::parseUrl(value);
  if (!u || !u->scheme.empty() || !u->host.empty()) return "/";
  // The checks below run on this rebuilt text and not on the input, since decoding the path can
  // produce characters that the first test did not see. "docs?p=1" becomes "/docs?p=1" and passes.
  std::string out = u->path;
  if (!u->rawQuery.empty()) out += "?" + u->rawQuery;
  if (out.empty()) out = "/";
  if (!out.starts_with('/')) out.insert(0, "/");
  // Browsers read "\" as "/" and drop tabs and line breaks, so "/\host" or a
  // decoded "//host" would leave the site.
  bool unsafe = out.starts_with("//");
  // The unsigned type matters: as signed chars, the bytes of UTF-8 text would be negative, count
  // as below 0x20 and turn a valid path into "/".
  for (unsigned char c : out) unsafe = unsafe || c == '\\' || c < 0x20 || c == 0x7f;
  return unsafe ? "/" : out;
}

Task<platform::Result<std::shared_ptr<OpenIDAuth>>> NewOpenIDAuth(wirlet::HttpServiceRule hs,
                                                                 OpenIDAuthOptions options) {
  // Tested before SetDomain, so a rule without these settings registers no domain.
  if (!hs.OIDC) co_return platform::fail("invalid (nil) OIDC settings");
  webapp::SetDomain(hs.Domain);
  auto a = std::make_shared<OpenIDAuth>();
  // Copied before the rule is moved into the gate. The copy lives in this coroutine's frame, so
  // the reference that init holds stays valid across its awaits.
  const wirlet::OpenIDConnect settings = *hs.OIDC;
  a->ClientID = settings.ClientID;
  a->ClientSecret = settings.ClientSecret;
  a->RedirectURL = settings.RedirectURL;
  a->ProviderURL = settings.ProviderURL;
  a->hs_ = std::move(hs);
  // The gate is handed out only after init has succeeded, so Serve can use the verifier and the
  // token client without testing them for null.
  QRY_CO_CHECK(co_await a->init(settings, std::move(options)));
  co_return a;
}

Task<platform::Status> OpenIDAuth::init(const wirlet::OpenIDConnect& settings, OpenIDAuthOptions options) {
  auto clientOptions = options.client;
  // Zero means the caller set no limit of its own. Only the copy is changed; the key set further
  // down gets the options as they were passed.
  if (clientOptions.maxBodyBytes == 0) clientOptions.maxBodyBytes = oidc::kMaxReplyBytes;
  client_ = std::make_shared<http::Client>(clientOptions);
  // Named apart from the co_await: g++ 12 destroys a capturing temporary there twice.
  auto job = [client = client_, url = ProviderURL, limit = options.discoveryTimeout] {
    // The job owns a share of the client and copies of the address and the limit, so the worker
    // reads no member of the gate.
    return oidc::discover(*client, url, limit);
  };
  QRY_CO_TRY(auto provider, co_await platform::offload(std::move(job)));
  // Everything below is built from the discovered endpoints, issuer and algorithms, so discovery
  // has to come first.
  provider_ = std::move(provider);

  config_ = oidc::Config{.clientId = ClientID,
                         .clientSecret = ClientSecret,
                         .redirectUrl = RedirectURL,
                         .authUrl = provider_.authUrl,
                         .tokenUrl = provider_.tokenUrl,
                         .scopes = {"openid", "profile", "email"}};
  tokens_ = std::make_shared<oidc::TokenClient>(config_, client_, options.tokenTimeout);
  platform::jose::RemoteKeySetOptions keyOptions;
  keyOptions.client = options.client;
  auto keys = std::make_shared<platform::jose::RemoteKeySet>(provider_.jwksUrl, std::move(keyOptions));
  verifier_ = std::make_shared<platform::jose::IdTokenVerifier>(
      std::move(keys), platform::jose::IdTokenConfig{
                           .issuer = provider_.issuer, .clientId = ClientID, .algorithms = provider_.algorithms});

  loginPath_ = normalizeOIDCPath(settings.LoginURL);
  if (loginPath_.empty()) loginPath_ = kDefaultOIDCLoginPath;
  // The first setting that yields a path wins: CallbackURL, then the path of RedirectURL, then the
  // default. With no CallbackURL and a RedirectURL whose path is "/auth/done", Serve treats
  // "/auth/done" as the callback.
  callbackPath_ = normalizeOIDCPath(settings.CallbackURL);
  if (callbackPath_.empty()) callbackPath_ = normalizeOIDCPath(settings.RedirectURL);
  if (callbackPath_.empty()) callbackPath_ = kDefaultOIDCCallbackPath;
  co_return platform::ok();
}

Task<Served> OpenIDAuth::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  // The session may be null here. The token check does not use it, so a visitor with a valid
  // cookie passes even then; only the three sign-in steps insist on one.
  WebSession ws = webapp::StartSession(w.get(), r.get());
  const std::string path = r->url.path;
  // Arguments are named before each co_await: g++ 12 frees a temporary
  // passed to a coroutine there twice.
  if (path == loginPath_) {
    std::string returnTo = r->url.query().get("return_to");
    co_return co_await login(ws, std::move(returnTo), w, r);
  }
  // The gate's own paths are matched before the cookie is looked at. Otherwise a visitor returning
  // from the provider, who has no token yet, would be sent to sign in again and never finish.
  if (path == callbackPath_) co_return co_await callback(ws, w, r);
  if (path == "/logout") co_return co_await logout(ws, w, r);

  // The address asked for is kept so that the callback can bring the visitor back to it.
  std::string uri = r->url.requestUri();
  auto cookie = r->cookie(kOIDCTokenCookie);
  if (!cookie) {
    trace::Debugf("error retrieving oidc cookie on request path {}: {}", path, cookie.error().message());
    co_return co_await login(ws, std::move(uri), w, r);
  }
  std::string token = cookie->value;
  auto claimsText = co_await verifier_->verify(std::move(token));
  if (!claimsText) {
    trace::Errorf("failed to verify the token sent via cookies: {}", claimsText.error().message());
    // A cookie that no longer verifies, for example with an expired token, starts a new sign-in
    // instead of an error page.
    co_return co_await login(ws, std::move(uri), w, r);
  }
  UserClaims claims;
  if (auto st = json::decode(*claimsText, claims); !st) {
    trace::Errorf("unauthorized access to claims: {}", st.error().message());
    co_return co_await replyError(w, r, "Unauthorized", 401);
  }

  // Only the gate speaks for the visitor: whatever the request says itself
  // about its user goes.
  r->header.del("X-Forwarded-User");
  r->header.del("X-Forwarded-Email");
  // The first non-empty claim names the user: with no name, a preferred_username of "ann" is sent
  // even if there is an email. If all three are empty, the upstream gets no X-Forwarded-User.
  const std::string& user =
      !claims.name.empty() ? claims.name : !claims.preferred_username.empty() ? claims.preferred_username : claims.email;
  if (!user.empty()) r->header.set("X-Forwarded-User", user);
  if (!claims.email.empty()) r->header.set("X-Forwarded-Email", claims.email);
  co_return Served{ResponseContinue, w, r};
}

Task<Served> OpenIDAuth::login(WebSession s, std::string returnTo, WriterPtr w, RequestPtr r) {
  requireSession(s, *r);
  auto generated = generateOIDCState();
  if (!generated) {
    trace::Errorf("failed to generate oidc state: {}", generated.error().message());
    co_return co_await replyError(w, r, "Failed to initiate login.", 500);
  }
  const std::string state = generated->first;
  const std::string nonce = generated->second;
  // An empty address leaves the stored one alone, so opening the login path without return_to
  // keeps the target of an earlier attempt.
  if (!returnTo.empty()) s->Set(std::string(kReturnToKey), sanitizeReturnTo(returnTo));
  // Each login overwrites the previous state and nonce, so of two sign-ins started in one session
  // only the later one can complete.
  s->Set(std::string(kStateKey), state);
  s->Set(std::string(kNonceKey), nonce);
  // The provider copies the nonce into the ID token, where callback compares it with the
  // session's.
  std::vector<std::pair<std::string, std::string>> extra{{"nonce", nonce}};
  std::string target = oidc::authCodeUrl(config_, state, extra);
  co_return co_await replyRedirect(w, r, std::move(target));
}

Task<Served> OpenIDAuth::callback(WebSession s, WriterPtr w, RequestPtr r) {
  requireSession(s, *r);
  const auto query = r->url.query();
  const std::string code = query.get("code");
  const std::string state = query.get("state");

  const auto stored = s->GetString(kStateKey);
  const std::string& expected = stored.first;
  // The empty test is needed: without it, a request with no state parameter would match an empty
  // stored state.
  if (!stored.second || expected.empty() || expected != state) {
    // The stored state stays: the sign-in it belongs to can still complete.
    trace::Warnf("oidc callback state mismatch (expected={}, got={})", platform::quote(expected),
                 platform::quote(state));
    co_return co_await replyError(w, r, "Invalid state parameter.", 400);
  }
  // From here the state is spent, whatever follows. Repeating the same callback address fails the
  // check above, and a failed exchange needs a new login.
  s->Erase(kStateKey);
  const std::string nonce = s->GetString(kNonceKey).first;
  s->Erase(kNonceKey);

  if (code.empty()) co_return co_await replyError(w, r, "Missing authorization code.", 400);
  // The exchange waits on the network, so it runs off the loop, with its own share of the client
  // and its own copy of the code.
  auto job = [tokens = tokens_, code] { return tokens->exchange(code); };
  auto token = co_await platform::offload(std::move(job));
  if (!token) co_return co_await replyError(w, r, "Failed to exchange token.", 500);
  auto idToken = token->extraString("id_token");
  if (!idToken) co_return co_await replyError(w, r, "Missing ID token in response", 500);

  // A copy goes to the verifier because the original is moved into the cookie once all checks have
  // passed.
  std::string idTokenText = *idToken;
  auto claimsText = co_await verifier_->verify(std::move(idTokenText));
  if (!claimsText) {
    trace::Errorf("failed to verify oidc callback token: {}", claimsText.error().message());
    co_return co_await replyError(w, r, "Invalid token.", 401);
  }
  CallbackClaims claims;
  if (auto st = json::decode(*claimsText, claims); !st) {
    trace::Errorf("unauthorized access to claims: {}", st.error().message());
    co_return co_await replyError(w, r, "Unauthorized", 401);
  }
  // This ties the token to the sign-in started in this session. The empty test stops a missing
  // session nonce from matching an empty claim.
  if (nonce.empty() || claims.nonce != nonce) {
    trace::Errorf("oidc nonce mismatch on callback");
    co_return co_await replyError(w, r, "Invalid token.", 401);
  }

  // login already sanitized this value before storing it, so it is used here without another
  // check.
  std::string returnTo = s->GetString(kReturnToKey).first;
  s->Erase(kReturnToKey);
  if (returnTo.empty()) returnTo = "/";
  // A session ID known before the sign-in is not the one after it.
  s = webapp::SignIn(s, w.get(), r.get());
  // Set before the redirect, because headers have to be in place when the reply goes out.
  setTokenCookie(*w, *r, std::move(*idToken), false);
  co_return co_await replyRedirect(w, r, std::move(returnTo));
}

Task<Served> OpenIDAuth::logout(WebSession s, WriterPtr w, RequestPtr r) {
  requireSession(s, *r);
  // With the state gone, a sign-in still open at the provider fails the state check when it comes
  // back.
  s->Erase(kStateKey);
  s->Erase(kNonceKey);
  s->Erase(kReturnToKey);
  setTokenCookie(*w, *r, "", true);
  std::string home = "/";
  co_return co_await replyRedirect(w, r, std::move(home));
}

void OpenIDAuth::setTokenCookie(http::ResponseWriter& w, const http::Request& r, std::string value,
                                bool remove) const {
  http::Cookie c;
  // Name and path are the same for setting and removing, since a browser replaces or deletes a
  // cookie only when these match.
  c.name = std::string(kOIDCTokenCookie);
  c.value = std::move(value);
  c.path = "/";
  c.httpOnly = true;
  c.secure = webapp::isSecureRequest(r);
  // Lax still sends the cookie when a visitor follows a link from another site, but not with that
  // site's cross-site posts.
  c.sameSite = http::SameSite::lax;
  if (remove) {
    // A negative age makes the browser drop the cookie at once.
    c.maxAge = -1;
  } else {
    // Expires carries whole seconds only. Both forms give the same lifetime: 24 hours, or a
    // Max-Age of 86400.
    c.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + kOIDCTokenLifetime);
    c.maxAge = static_cast<int>(std::chrono::seconds(kOIDCTokenLifetime).count());
  }
  http::setCookie(w, c);
}

}  // namespace qrytide::relay
