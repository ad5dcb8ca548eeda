// Web sessions: cookie-keyed, held in memory only, each used for the one Host
// it was started for and living 24 hours from its start (use does not extend
// it). Sessions are started only for registered hosts, so a request for any
// other host never gets a cookie. Each host registers the SameSite attribute
// of its sessions' cookie. The relay's sign-in gates, the management
// API's gate and the dashboard keep their sign-in state in them.
//
//   webapp::SetDomain("site.example");            // when a gate is built
//   auto s = webapp::StartSession(&w, &r);        // before the header is written
//   if (s) s->Set("Auth", std::string("true"));
//   s = webapp::SignIn(s, &w, &r);                // a new ID once credentials pass
//
// One store per process (DefaultStore()); tests make their own with a wall
// clock of their choosing. Everything here lives on the loop.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"

namespace qrytide::vemo::webapp {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::minutes kLifetime{1440};
inline constexpr std::chrono::seconds kReapInterval{300};
// Each cookie-less request to a registered host starts a session: beyond this
// many the oldest session that never signed in is dropped.
inline constexpr std::size_t kMaxSessions = 50000;
// Hosts registered from requests (a server that answers any Host): beyond
// this many the least recently registered is dropped. Longer Host texts than
// kMaxRequestHost (a 253-byte name and a port) are not registered.
inline constexpr std::size_t kMaxRequestHosts = 32;
inline constexpr std::size_t kMaxRequestHost = 253 + 6;

// The session cookie's name: "SESSID" until the relay's start-up sets
// "QRYTIDE_SESSION".
const std::string& CookieName();
void SetCookieName(std::string name);

class Session {
 public:
  Session(std::string id, std::string domain, WallTime expire)
      : ID(std::move(id)), Domain(std::move(domain)), expire_(expire) {}

  const std::string ID;      // 128 lower-case hexadecimal digits
  const std::string Domain;  // the request Host it was started for

  WallTime Expiration() const { return expire_; }
  // Whether the session came from SignIn.
  bool SignedIn() const { return signedIn_; }
  // The stored value, or an empty std::any.
  std::any Get(std::string_view key) const;
  // (text, true) when a std::string is stored; a value of another type gives
  // ("", false) and a line on the platform's standard logger.
  std::pair<std::string, bool> GetString(std::string_view key) const;
  void Set(std::string key, std::any value);
  void Erase(std::string_view key);

 private:
  friend class Store;
  WallTime expire_;
  bool signedIn_ = false;
  std::map<std::string, std::any, std::less<>> parameters_;
};
using SessionPtr = std::shared_ptr<Session>;

// True when the request came over TLS or its X-Forwarded-Proto is "https" in
// any case. Cookies are marked Secure only then: browsers refuse a Secure
// cookie over plain HTTP.
bool isSecureRequest(const platform::http::Request& r);

class Store : public std::enable_shared_from_this<Store> {
 public:
  using WallClock = std::function<WallTime()>;
  static std::shared_ptr<Store> make(WallClock now = [] { return std::chrono::system_clock::now(); },
                                     std::size_t maxSessions = kMaxSessions);

  // Registers a host for good (a rule's sign-in gate).
  void SetDomain(std::string host, platform::http::SameSite sameSite = platform::http::SameSite::unset);
  // Registers a request's Host (the management listener's gate): at most
  // kMaxRequestHosts such hosts are kept, the least recently registered
  // dropped first. A host registered for good is left as it is.
  void SetRequestDomain(std::string_view host, platform::http::SameSite sameSite);
  bool DomainExists(std::string_view host) const;
  // The request's live session for its Host, or a new one (its cookie set on
  // the response); null when either is null or the Host is not registered.
  // Expired sessions are dropped here too, a pass every kReapInterval, so a
  // process that never starts the reaper still lets them go.
  SessionPtr StartSession(platform::http::ResponseWriter* w, const platform::http::Request* r);
  // Signs the visitor in: a new session with a new ID takes over old's values
  // (its cookie replaces any that this response already sets for old) and old
  // is dropped, so an ID planted before sign-in is worth nothing after it.
  // Null, like StartSession, when w or r is null or the Host is not registered.
  // Call before the response header is written.
  SessionPtr SignIn(const SessionPtr& old, platform::http::ResponseWriter* w, const platform::http::Request* r);

  // Drops, every `interval` of `clock`, the sessions past their expiry. The
  // task ends with its loop; a second call while it runs does nothing.
  void StartReaper(platform::Executor ex, platform::Clock& clock = platform::steadyClock(),
                   platform::Clock::duration interval = kReapInterval);
  // One pass of the reaper.
  void reap();

  std::size_t size() const { return table_.size(); }

 private:
  using Order = std::list<SessionPtr>;
  struct Entry {
    Order* order;  // visitors_ or signedIn_
    Order::iterator pos;
  };

  Store(WallClock now, std::size_t maxSessions);
  SessionPtr newSession(platform::http::ResponseWriter& w, const platform::http::Request& r, WallTime now,
                        bool signedIn);
  // Makes room for one more session: the oldest that never signed in goes;
  // a signed-in one only for another sign-in. False when nothing may go.
  bool makeRoom(bool forSignIn);
  void erase(const std::string& id);
  void reapDue(WallTime now);

  struct Host {
    platform::http::SameSite sameSite = platform::http::SameSite::unset;
    bool fromRequest = false;
    std::list<std::string>::iterator seen;  // in requestHosts_ when fromRequest
  };

  WallClock now_;
  std::size_t max_;
  std::unordered_map<std::string, Host> hosts_;
  // Hosts registered from requests, the least recently registered first.
  std::list<std::string> requestHosts_;
  // Each in start order, the oldest first: sessions never signed in, which a
  // flood of cookie-less requests makes, and signed-in ones, which it must
  // not push out.
  Order visitors_;
  Order signedIn_;
  std::unordered_map<std::string, Entry> table_;
  WallTime nextReap_;
  bool reaping_ = false;
};

// The process's store, and the package operations on it.
Store& DefaultStore();
void SetDomain(std::string host, platform::http::SameSite sameSite = platform::http::SameSite::unset);
void SetRequestDomain(std::string_view host, platform::http::SameSite sameSite);
bool DomainExists(std::string_view host);
SessionPtr StartSession(platform::http::ResponseWriter* w, const platform::http::Request* r);
SessionPtr SignIn(const SessionPtr& old, platform::http::ResponseWriter* w, const platform::http::Request* r);

}  // namespace qrytide::vemo::webapp
