// The access gate of the local management server: an API key for every path
// under "/api", the dashboard password (a signed-in web session) for every
// other page, the dashboard's static assets open. Both credentials are read
// afresh on each request, so a key or password set or cleared applies at once.
//
//   resolver.UseMiddleware(api::NewAuthMiddleware(&config)->Bind());
//
// The API key is the environment's QRYTIDE_API_TOKEN (clear text) or the
// configuration's "api" hash. Verifying against the hash takes 210000 PBKDF2
// rounds: it runs on the worker pool, one derivation at a time, and the last
// key that verified is remembered (as a digest) so a client repeating its key
// costs nothing after its first request. Everything here lives on the loop.
//
// Before either credential, the gate refuses what a page on another site can
// make the user's browser send: a request that changes state (any POST, PUT,
// PATCH or DELETE, every "/api" path, the GET routes marked with
// AddStateChangingRoute) whose Sec-Fetch-Site or Origin header says it came
// from elsewhere gets 403. Programs send neither header and pass. The
// management host's session cookie is SameSite=Strict.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/sync.h"
#include "qrytide/config.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::api {

namespace http = platform::http;

// A function from a handler to the handler in front of it.
using Middleware = std::function<http::HandlerPtr(http::HandlerPtr)>;

inline constexpr std::string_view kAPITokenEnv = "QRYTIDE_API_TOKEN";
inline constexpr std::string_view kAPIKeyHeader = "X-API-Key";
// The refusal of a state change that another site's page made a browser send.
inline constexpr std::string_view kCrossSiteRefused = "cross-site request refused";
// The web-session value that marks a dashboard sign-in.
inline constexpr std::string_view kAuthDashboard = "AuthDashboard";

class AuthMiddleware : public std::enable_shared_from_this<AuthMiddleware> {
 public:
  explicit AuthMiddleware(Configuration* config) : config_(config) {}

  // The gate in front of next.
  http::HandlerPtr Middleware(http::HandlerPtr next);
  // Middleware bound to this gate, for UseMiddleware.
  api::Middleware Bind();
  // Answers a cross-site refusal outside "/api" (the dashboard's error page);
  // without one, every refusal is the API's JSON error.
  void SetPageRefusal(http::HandlerFunc refuse) { pageRefusal_ = std::move(refuse); }
  const http::HandlerFunc& pageRefusal() const { return pageRefusal_; }

  bool isAPIAuthEnabled() const;
  bool isDashboardAuthEnabled() const;
  // When one answers false it has written the refusal already: 401, or 503
  // when the queue of key checks is full.
  platform::Task<bool> validateAPIAccess(http::ResponseWriter& w, http::Request& r);
  platform::Task<bool> validateDashboardAccess(http::ResponseWriter& w, http::Request& r);

  // Checks of distinct keys that wait for or run a derivation at once; a
  // key beyond them is answered busy. Requests with a key already in the
  // queue wait for its answer, and the remembered key never waits.
  static constexpr std::size_t kMaxKeyChecks = 8;
  enum class KeyAnswer { valid, invalid, busy };
  // clientGone (may be empty) tells whether the request's client left; a
  // check whose every client left when its turn comes is dropped (invalid).
  platform::Task<KeyAnswer> checkAPIKey(std::string key, std::function<bool()> clientGone = {});

  // Derivations run against the stored hash so far.
  std::uint64_t keyDerivations() const { return derivations_; }
  // Key checks waiting or running now.
  std::size_t keyChecks() const { return checks_.size(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  std::string apiHash() const;
  bool rememberedKey(const std::string& hash, const Digest& key) const;

  // A key waiting for or running its derivation, with the clients asking.
  struct KeyCheck {
    Digest key{};
    std::string hash;
    std::vector<std::function<bool()>> clients;
    platform::Event done;
    KeyAnswer answer = KeyAnswer::invalid;
    bool abandoned() const;
  };

  Configuration* config_;
  http::HandlerFunc pageRefusal_;
  std::vector<std::shared_ptr<KeyCheck>> checks_;
  platform::Mutex verifying_;
  std::string verifiedHash_;
  Digest verifiedKey_{};
  bool haveVerified_ = false;
  std::uint64_t derivations_ = 0;
};

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(Configuration* config);

// Marks a GET route as changing state (a dashboard toggle or sign-out), so
// the gate refuses it cross-site as it does a POST. A pattern that ends in
// "/" covers every path below it; others match the exact path. For every gate
// of the process; call it when the route is added.
void AddStateChangingRoute(std::string pattern);
// Whether the gate treats the request as changing state.
bool isStateChanging(const http::Request& r);
// Whether the browser's Sec-Fetch-Site or Origin header places the request's
// page on another origin than the request's own scheme://Host.
bool isCrossSite(const http::Request& r);

// The password against a stored hash text, on the worker pool; a text that
// does not parse matches nothing.
platform::Task<bool> ValidatePassword(std::string password, std::string hash);
// true marks the session signed in to the dashboard, false ends that.
void SetAuthentication(const vemo::webapp::SessionPtr& session, bool authenticated);
// Ends the dashboard sign-in of the request's web session; nothing when the
// request's host has no web sessions.
void ClearAuthentication(http::ResponseWriter& w, http::Request& r);

}  // namespace qrytide::api
