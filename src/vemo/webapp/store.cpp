// The session store: host set, table, cookie, cap and reaper.
#include "platform/http/cookie.h"
#include "platform/http/header.h"
#include "vemo/crypto/rand/rand.h"
#include "vemo/webapp/webapp.h"

#include <vector>

namespace qrytide::vemo::webapp {
namespace http = platform::http;

namespace {
// One name serves all stores. After a change, cookies sent under the old name are no longer looked
// up.
std::string& cookieName() {
  static std::string name = "SESSID";
  return name;
}
}  // namespace

const std::string& CookieName() { return cookieName(); }
void SetCookieName(std::string name) { cookieName() = std::move(name); }

bool isSecureRequest(const http::Request& r) {
  // When a proxy ends TLS in front of this server, only the header tells that the visitor used
  // https.
  return r.tls || http::equalFold(r.header.get("X-Forwarded-Proto"), "https");
}

// The table grows with its sessions instead of being sized for thousands up
// front: a process whose rules see no sign-in holds no empty buckets.
Store::Store(WallClock now, std::size_t maxSessions) : now_(std::move(now)), max_(maxSessions) {
  nextReap_ = now_() + kReapInterval;
}

std::shared_ptr<Store> Store::make(WallClock now, std::size_t maxSessions) {
  // StartReaper calls weak_from_this, which needs the store to be owned by a shared_ptr.
  return std::shared_ptr<Store>(new Store(std::move(now), maxSessions));
}

void Store::SetDomain(std::string host, http::SameSite sameSite) {
  auto& entry = hosts_[std::move(host)];
  // A host first learned from a request leaves the eviction list before its entry is overwritten;
  // otherwise a later eviction would remove the host set here.
  if (entry.fromRequest) requestHosts_.erase(entry.seen);
  entry = Host{.sameSite = sameSite};
}

void Store::SetRequestDomain(std::string_view host, http::SameSite sameSite) {
  if (host.size() > kMaxRequestHost) return;
  auto [it, added] = hosts_.try_emplace(std::string(host));
  // A host set through SetDomain keeps its settings and is never moved to the eviction list.
  if (!added && !it->second.fromRequest) return;
  // Removing the old position and appending again moves the host to the back, so the front is the
  // one seen longest ago.
  if (!added) requestHosts_.erase(it->second.seen);
  requestHosts_.push_back(it->first);
  it->second = Host{.sameSite = sameSite, .fromRequest = true, .seen = std::prev(requestHosts_.end())};
  // Each call adds at most one host, so removing one restores the limit.
  if (requestHosts_.size() > kMaxRequestHosts) {
    hosts_.erase(requestHosts_.front());
    requestHosts_.pop_front();
  }
}

bool Store::DomainExists(std::string_view host) const { return hosts_.contains(std::string(host)); }

SessionPtr Store::StartSession(http::ResponseWriter* w, const http::Request* r) {
  if (!w || !r || !DomainExists(r->host)) return nullptr;
  WallTime now = now_();
  reapDue(now);
  if (!CookieName().empty()) {
    for (const auto& c : r->cookies(CookieName())) {
      auto it = table_.find(c.value);
      // A request may carry several cookies of this name, so an unknown id or another host's
      // session only moves on to the next.
      if (it == table_.end() || (*it->second.pos)->Domain != r->host) continue;
      SessionPtr found = *it->second.pos;
      // A session is still good at the exact moment it expires. Finding it neither extends its
      // life nor sends the cookie again.
      if (found->Expiration() >= now) return found;
      erase(found->ID);
      break;
    }
  }
  return newSession(*w, *r, now, false);
}

namespace {
// Takes back the cookie this response sets for the session id, if any.
void dropCookie(http::ResponseWriter& w, const std::string& id) {
  const auto values = w.header().values("Set-Cookie");
  if (values.empty()) return;
  // The closing ';' makes the whole id match, not just its beginning.
  const std::string prefix = CookieName() + "=" + id + ";";
  std::vector<std::string> kept;
  for (std::string_view v : values) {
    if (!v.starts_with(prefix)) kept.emplace_back(v);
  }
  // With nothing to take back, the header is left untouched; otherwise it is rebuilt from the
  // copies in kept, in the same order.
  if (kept.size() == values.size()) return;
  w.header().del("Set-Cookie");
  for (auto& v : kept) w.header().add("Set-Cookie", std::move(v));
}
}  // namespace

SessionPtr Store::SignIn(const SessionPtr& old, http::ResponseWriter* w, const http::Request* r) {
  if (!w || !r || !DomainExists(r->host)) return nullptr;
  WallTime now = now_();
  reapDue(now);
  // Another host's session is neither used nor changed.
  const bool own = old && old->Domain == r->host;
  // Signing in replaces the id, so one known before sign-in no longer finds a session.
  // StartSession may have set the old id's cookie in this same response, so that is withdrawn too.
  // Erasing first also frees a place in the table.
  if (own) {
    erase(old->ID);
    dropCookie(*w, old->ID);
  }
  auto s = newSession(*w, *r, now, true);
  // The values are copied, so code still holding the old session keeps its own set.
  if (own) s->parameters_ = old->parameters_;
  return s;
}

SessionPtr Store::newSession(http::ResponseWriter& w, const http::Request& r, WallTime now, bool signedIn) {
  auto s = std::make_shared<Session>(rand::String(128), r.host, now + kLifetime);
  s->signedIn_ = signedIn;
  http::Cookie c;
  c.name = CookieName();
  c.value = s->ID;
  c.path = "/";
  c.domain = r.host;  // dropped by the cookie writer when it is host:port or an IP
  // Cookie dates carry whole seconds; rounding down keeps the cookie from outliving the session.
  c.expires = std::chrono::floor<std::chrono::seconds>(s->Expiration());
  c.secure = isSecureRequest(r);
  c.httpOnly = true;
  if (auto host = hosts_.find(r.host); host != hosts_.end()) c.sameSite = host->second.sameSite;
  http::setCookie(w, c);
  // A table full of signed-in sessions keeps them: the visitor's session
  // then lasts this one response.
  if (!makeRoom(signedIn)) return s;
  Order& order = signedIn ? signedIn_ : visitors_;
  // Appending keeps each list oldest first, which makeRoom relies on. The table entry remembers
  // the list and position, so erase needs no search through the list.
  order.push_back(s);
  table_.emplace(s->ID, Entry{&order, std::prev(order.end())});
  return s;
}

// Visitors go first, oldest first. With room for two and two signed-in sessions, a new visitor is
// refused, while a new sign-in pushes out the older one. With a limit of 0 there is nothing to
// evict and the answer is false.
bool Store::makeRoom(bool forSignIn) {
  while (table_.size() >= max_) {
    if (!visitors_.empty()) {
      erase(visitors_.front()->ID);
    } else if (forSignIn && !signedIn_.empty()) {
      erase(signedIn_.front()->ID);
    } else {
      return false;
    }
  }
  return true;
}

void Store::erase(const std::string& id) {
  auto it = table_.find(id);
  if (it == table_.end()) return;
  // The id passed in may belong to the session released here, so the table entry is then removed
  // by iterator and id is not read again.
  it->second.order->erase(it->second.pos);
  table_.erase(it);
}

void Store::reap() {
  WallTime now = now_();
  for (Order* order : {&visitors_, &signedIn_}) {
    for (auto it = order->begin(); it != order->end();) {
      if ((*it)->Expiration() < now) {
        // The table goes first, because the id lives in the session that the next line may free.
        table_.erase((*it)->ID);
        it = order->erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Store::reapDue(WallTime now) {
  // A wall clock set back far would otherwise put the next pass off.
  if (now < nextReap_ && nextReap_ - now <= kReapInterval) return;
  nextReap_ = now + kReapInterval;
  reap();
}

void Store::StartReaper(platform::Executor ex, platform::Clock& clock, platform::Clock::duration interval) {
  // At most one reaper runs per store; once it ends, the flag is cleared and another can be
  // started.
  if (reaping_) return;
  reaping_ = true;
  // The lambda captures nothing: its arguments live in the coroutine, while captures would be gone
  // once this function returns. The clock is held by reference and must outlive the task.
  auto loop = [](std::weak_ptr<Store> weak, platform::Clock& clock,
                 platform::Clock::duration interval) -> platform::Task<void> {
    // Clears the flag also when the loop destroys the parked task.
    struct Running {
      std::weak_ptr<Store> store;
      ~Running() {
        if (auto s = store.lock()) s->reaping_ = false;
      }
    } running{weak};
    for (;;) {
      if (!co_await clock.sleepFor(interval)) co_return;
      // The store is held only during a pass, so a sleeping reaper does not keep it alive.
      auto store = weak.lock();
      if (!store) co_return;
      store->reap();
    }
  };
  platform::spawn(ex, loop(weak_from_this(), clock, interval), "web session reaper");
}

// Created on first use and shared by the free functions below. Store takes no lock, so calls on
// it, reaper passes included, must not overlap.
Store& DefaultStore() {
  static std::shared_ptr<Store> store = Store::make();
  return *store;
}

void SetDomain(std::string host, http::SameSite sameSite) { DefaultStore().SetDomain(std::move(host), sameSite); }
void SetRequestDomain(std::string_view host, http::SameSite sameSite) {
  DefaultStore().SetRequestDomain(host, sameSite);
}
bool DomainExists(std::string_view host) { return DefaultStore().DomainExists(host); }
SessionPtr StartSession(http::ResponseWriter* w, const http::Request* r) { return DefaultStore().StartSession(w, r); }
SessionPtr SignIn(const SessionPtr& old, http::ResponseWriter* w, const http::Request* r) {
  return DefaultStore().SignIn(old, w, r);
}

}  // namespace qrytide::vemo::webapp
