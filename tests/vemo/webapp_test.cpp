#include "vemo/webapp/webapp.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "platform/http/cookie.h"
#include "support/async.h"
#include "support/http_recorder.h"

namespace qrytide::vemo::webapp {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::ResponseRecorder;

// A store on a wall clock the test moves.
struct Fixture {
  WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 10h;
  std::shared_ptr<Store> store;
  explicit Fixture(std::size_t max = kMaxSessions) {
    SetCookieName("QRYTIDE_SESSION");
    store = Store::make([this] { return now; }, max);
    store->SetDomain("site.test");
    store->SetDomain("other.test");
    store->SetDomain("site.test:8443");
  }

  struct Reply {
    SessionPtr session;
    std::vector<std::string> setCookies;
  };
  // One request for the host carrying the Cookie header values given.
  Reply start(std::string host, std::vector<std::string> cookies = {}, bool tls = false,
              std::string forwardedProto = "") {
    auto r = http::Request::make("GET", "http://" + host + "/").value();
    r.tls = tls;
    for (auto& c : cookies) r.header.add("Cookie", c);
    if (!forwardedProto.empty()) r.header.set("X-Forwarded-Proto", forwardedProto);
    ResponseRecorder w;
    Reply reply;
    reply.session = store->StartSession(&w, &r);
    reply.setCookies = w.header().values("Set-Cookie").strings();
    return reply;
  }
  // A new visitor of site.test who signs in at once.
  SessionPtr signIn() {
    auto r = http::Request::make("GET", "http://site.test/").value();
    ResponseRecorder w;
    return store->SignIn(store->StartSession(&w, &r), &w, &r);
  }
};

std::string cookieOf(const SessionPtr& s) { return "QRYTIDE_SESSION=" + s->ID; }

TEST(WebSessions, NewSessionAndItsCookie) {
  Fixture f;
  auto a = f.start("site.test");
  ASSERT_TRUE(a.session);
  EXPECT_TRUE(std::regex_match(a.session->ID, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(a.session->Domain, "site.test");
  EXPECT_EQ(a.session->Expiration(), f.now + 24h);
  ASSERT_EQ(a.setCookies.size(), 1u);
  EXPECT_EQ(a.setCookies[0], "QRYTIDE_SESSION=" + a.session->ID +
                                 "; Path=/; Domain=site.test; Expires=Thu, 05 Mar 2026 10:00:00 GMT; HttpOnly");
  EXPECT_EQ(f.store->size(), 1u);

  // Secure only for a secure request; a Host with a port loses the Domain.
  struct Case {
    std::string host;
    bool tls;
    std::string proto;
    bool secure;
    bool domain;
  };
  const Case cases[] = {
      {"site.test", true, "", true, true},     {"site.test", false, "HTTPS", true, true},
      {"site.test", false, "http", false, true}, {"site.test:8443", true, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " tls=" + std::to_string(c.tls) + " proto=" + c.proto);
    auto reply = f.start(c.host, {}, c.tls, c.proto);
    ASSERT_EQ(reply.setCookies.size(), 1u);
    const auto& text = reply.setCookies[0];
    EXPECT_EQ(text.find("; Secure") != std::string::npos, c.secure) << text;
    EXPECT_EQ(text.find("; Domain=") != std::string::npos, c.domain) << text;
    EXPECT_EQ(text.find("Max-Age"), std::string::npos);
    EXPECT_EQ(text.find("SameSite"), std::string::npos);
  }
}

TEST(WebSessions, NoSessionWithoutARegisteredHostOrWriter) {
  Fixture f;
  EXPECT_FALSE(f.start("unknown.test").session);
  EXPECT_TRUE(f.start("unknown.test").setCookies.empty());
  EXPECT_FALSE(f.start("site.test:80").session);  // the exact Host text is registered, port included
  auto r = http::Request::make("GET", "http://site.test/").value();
  ResponseRecorder w;
  EXPECT_FALSE(f.store->StartSession(nullptr, &r));
  EXPECT_FALSE(f.store->StartSession(&w, nullptr));
  EXPECT_EQ(f.store->size(), 0u);
  EXPECT_TRUE(f.store->DomainExists("site.test"));
  EXPECT_FALSE(f.store->DomainExists("SITE.test"));
}

TEST(WebSessions, ReturningCookies) {
  Fixture f;
  auto a = f.start("site.test").session;
  a->Set("Auth", std::string("true"));
  auto other = f.start("other.test").session;

  struct Case {
    std::string name;
    std::vector<std::string> cookies;
    bool same;
  };
  const Case cases[] = {
      {"own cookie", {cookieOf(a)}, true},
      {"among other cookies", {"theme=dark; " + cookieOf(a) + "; x=1"}, true},
      {"unknown id, then the live one", {"QRYTIDE_SESSION=deadbeef", cookieOf(a)}, true},
      {"malformed value", {"QRYTIDE_SESSION=\"not an id"}, false},
      {"another name", {"SESSID=" + a->ID}, false},
      {"another host's session", {cookieOf(other)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = f.start("site.test", c.cookies);
    ASSERT_TRUE(reply.session);
    EXPECT_EQ(reply.session == a, c.same);
    EXPECT_EQ(reply.setCookies.empty(), c.same);  // a new session sets its cookie
  }
  // The other host's session was neither used nor changed.
  EXPECT_EQ(f.start("other.test", {cookieOf(other)}).session, other);
  EXPECT_EQ(f.start("site.test", {cookieOf(a)}).session->GetString("Auth"), std::make_pair(std::string("true"), true));
}

TEST(WebSessions, LifetimeOf24HoursFromTheStart) {
  Fixture f;
  auto a = f.start("site.test").session;
  a->Set("Auth", std::string("true"));
  f.now += 24h;  // the expiry itself is not yet past
  EXPECT_EQ(f.start("site.test", {cookieOf(a)}).session, a);
  f.now += 1s;
  auto renewed = f.start("site.test", {cookieOf(a)});
  ASSERT_TRUE(renewed.session);
  EXPECT_NE(renewed.session, a);
  EXPECT_EQ(renewed.setCookies.size(), 1u);
  EXPECT_FALSE(renewed.session->Get("Auth").has_value());
  EXPECT_EQ(f.store->size(), 1u);  // the expired one was deleted
}

TEST(WebSessions, ReaperDropsExpiredSessionsWithinOneInterval) {
  Fixture f;
  testing::TestLoop loop;
  platform::FakeClock clock;
  f.store->StartReaper(loop.executor(), clock);
  f.store->StartReaper(loop.executor(), clock);  // already running
  loop.settle();
  EXPECT_EQ(clock.sleepers(), 1u);
  auto old = f.start("site.test").session;
  f.now += 12h;
  auto young = f.start("site.test").session;
  f.now += 12h + 1s;  // only the first is past its expiry
  clock.advance(kReapInterval - 1s);
  loop.settle();
  EXPECT_EQ(f.store->size(), 2u);
  clock.advance(1s);
  loop.settle();
  EXPECT_EQ(f.store->size(), 1u);
  EXPECT_EQ(f.start("site.test", {cookieOf(young)}).session, young);
  f.now += 24h;
  clock.advance(kReapInterval);
  loop.settle();
  EXPECT_EQ(f.store->size(), 0u);
}

TEST(WebSessions, OldestDroppedAtTheCap) {
  Fixture f(3);
  std::vector<SessionPtr> s;
  for (int i = 0; i < 4; ++i) s.push_back(f.start("site.test").session);
  EXPECT_EQ(f.store->size(), 3u);
  // s[0] went when s[3] came; the session that replaces it pushes out s[1].
  EXPECT_NE(f.start("site.test", {cookieOf(s[0])}).session, s[0]);
  EXPECT_EQ(f.store->size(), 3u);
  EXPECT_NE(f.start("site.test", {cookieOf(s[1])}).session, s[1]);
  EXPECT_EQ(f.start("site.test", {cookieOf(s[3])}).session, s[3]);
}

TEST(WebSessions, AFloodOfNewVisitorsNeverSignsAnyoneOut) {
  Fixture f(4);
  auto signedIn = f.signIn();
  ASSERT_TRUE(signedIn);
  EXPECT_TRUE(signedIn->SignedIn());
  auto early = f.start("site.test").session;
  for (int i = 0; i < 1000; ++i) f.start("site.test");
  EXPECT_EQ(f.store->size(), 4u);
  EXPECT_EQ(f.start("site.test", {cookieOf(signedIn)}).session, signedIn);
  EXPECT_NE(f.start("site.test", {cookieOf(early)}).session, early);

  // A table of signed-in sessions only: a new visitor's session is not kept
  // (its cookie is still set), and a sign-in takes the oldest signed-in place.
  Fixture full(2);
  auto first = full.signIn();
  auto second = full.signIn();
  auto visitor = full.start("site.test");
  ASSERT_TRUE(visitor.session);
  EXPECT_EQ(visitor.setCookies.size(), 1u);
  EXPECT_EQ(full.store->size(), 2u);
  EXPECT_NE(full.start("site.test", {cookieOf(visitor.session)}).session, visitor.session);
  EXPECT_EQ(full.start("site.test", {cookieOf(first)}).session, first);
  auto third = full.signIn();
  EXPECT_EQ(full.store->size(), 2u);
  EXPECT_NE(full.start("site.test", {cookieOf(first)}).session, first);
  EXPECT_EQ(full.start("site.test", {cookieOf(second)}).session, second);
  EXPECT_EQ(full.start("site.test", {cookieOf(third)}).session, third);
}

TEST(WebSessions, SignInIssuesANewIDAndDropsTheOldOne) {
  Fixture f;
  auto planted = f.start("site.test").session;
  planted->Set("oidc_return_to", std::string("/reports"));
  f.now += 1h;

  auto r = http::Request::make("GET", "http://site.test/").value();
  r.header.add("Cookie", cookieOf(planted));
  ResponseRecorder w;
  auto s = f.store->SignIn(f.store->StartSession(&w, &r), &w, &r);
  ASSERT_TRUE(s);
  EXPECT_NE(s->ID, planted->ID);
  EXPECT_EQ(s->Expiration(), f.now + 24h);
  EXPECT_EQ(s->GetString("oidc_return_to"), std::make_pair(std::string("/reports"), true));
  auto set = w.header().values("Set-Cookie").strings();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_TRUE(set[0].starts_with(cookieOf(s) + "; Path=/; Domain=site.test;")) << set[0];
  EXPECT_EQ(f.store->size(), 1u);
  // The planted ID is worth nothing now; the new one is the visitor's.
  EXPECT_NE(f.start("site.test", {cookieOf(planted)}).session, planted);
  EXPECT_EQ(f.start("site.test", {cookieOf(s)}).session, s);

  // A session started by this same response: its cookie is replaced, other
  // cookies stay.
  auto fresh = http::Request::make("GET", "http://site.test/").value();
  ResponseRecorder w2;
  w2.header().add("Set-Cookie", "theme=dark");
  auto anonymous = f.store->StartSession(&w2, &fresh);
  auto signedIn = f.store->SignIn(anonymous, &w2, &fresh);
  set = w2.header().values("Set-Cookie").strings();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "theme=dark");
  EXPECT_TRUE(set[1].starts_with(cookieOf(signedIn) + ";")) << set[1];

  // As StartSession: no writer, request or registered host, no session.
  EXPECT_FALSE(f.store->SignIn(s, nullptr, &r));
  EXPECT_FALSE(f.store->SignIn(s, &w, nullptr));
  auto stranger = http::Request::make("GET", "http://unknown.test/").value();
  EXPECT_FALSE(f.store->SignIn(s, &w, &stranger));
  // Without an earlier session (none yet, or another host's) it starts empty.
  auto other = f.start("other.test").session;
  other->Set("Auth", std::string("true"));
  ResponseRecorder w3;
  auto none = f.store->SignIn(other, &w3, &fresh);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Get("Auth").has_value());
  EXPECT_EQ(f.start("other.test", {cookieOf(other)}).session, other);
  EXPECT_TRUE(f.store->SignIn(nullptr, &w3, &fresh));
}

TEST(WebSessions, ExpiredSessionsGoWithoutTheReaperTask) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.start("site.test");
  f.now += 24h + 1s;
  // A pass is due kReapInterval after the store began: the ten go.
  auto live = f.start("other.test").session;
  EXPECT_EQ(f.store->size(), 1u);
  auto kept = f.start("site.test").session;
  // A clock set back does not put the next pass off for long.
  f.now -= 48h;
  f.start("site.test");
  f.start("site.test");
  f.now += 24h + kReapInterval;  // those two are past their expiry
  EXPECT_EQ(f.start("other.test", {cookieOf(live)}).session, live);
  EXPECT_EQ(f.store->size(), 2u);
  EXPECT_EQ(f.start("site.test", {cookieOf(kept)}).session, kept);
}

TEST(WebSessions, RequestHostsAreBoundedAndCarryTheirSameSite) {
  Fixture f;
  f.store->SetRequestDomain("127.0.0.1:4100", http::SameSite::strict);
  auto strict = f.start("127.0.0.1:4100");
  ASSERT_TRUE(strict.session);
  ASSERT_EQ(strict.setCookies.size(), 1u);
  EXPECT_NE(strict.setCookies[0].find("; SameSite=Strict"), std::string::npos) << strict.setCookies[0];

  // A flood of distinct Host texts keeps the newest few and never pushes out
  // a host registered for good, nor turns its cookie strict.
  f.store->SetRequestDomain("site.test", http::SameSite::strict);
  for (std::size_t i = 0; i < 10 * kMaxRequestHosts; ++i) {
    f.store->SetRequestDomain(fmt::format("h{}.test", i), http::SameSite::strict);
  }
  EXPECT_FALSE(f.store->DomainExists("127.0.0.1:4100"));
  EXPECT_FALSE(f.store->DomainExists(fmt::format("h{}.test", 9 * kMaxRequestHosts - 1)));
  EXPECT_TRUE(f.store->DomainExists(fmt::format("h{}.test", 9 * kMaxRequestHosts)));
  EXPECT_TRUE(f.store->DomainExists("site.test"));
  auto kept = f.start("site.test");
  ASSERT_EQ(kept.setCookies.size(), 1u);
  EXPECT_EQ(kept.setCookies[0].find("SameSite"), std::string::npos) << kept.setCookies[0];

  // Registering again makes a host the most recent; an overlong Host text is
  // not registered at all.
  f.store->SetRequestDomain("127.0.0.1:4100", http::SameSite::strict);
  for (std::size_t i = 0; i + 1 < kMaxRequestHosts; ++i) {
    f.store->SetRequestDomain(fmt::format("g{}.test", i), http::SameSite::strict);
  }
  EXPECT_TRUE(f.store->DomainExists("127.0.0.1:4100"));
  const std::string huge(kMaxRequestHost + 1, 'a');
  f.store->SetRequestDomain(huge, http::SameSite::strict);
  EXPECT_FALSE(f.store->DomainExists(huge));
  EXPECT_TRUE(f.store->DomainExists("127.0.0.1:4100"));
}

TEST(WebSessions, Values) {
  std::string logged;
  platform::setStdLogSink([&](std::string_view line) { logged += line; });
  Session s("id", "site.test", WallTime{});
  s.Set("bytes", std::vector<std::uint8_t>{1, 2});
  s.Set("text", std::string("v"));
  EXPECT_EQ(s.GetString("bytes"), std::make_pair(std::string(), false));
  EXPECT_EQ(logged, "session value for 'bytes' is not a string\n");
  EXPECT_EQ(s.GetString("missing"), std::make_pair(std::string(), false));
  EXPECT_EQ(s.GetString("text"), std::make_pair(std::string("v"), true));
  s.Erase("missing");
  s.Erase("text");
  EXPECT_FALSE(s.Get("text").has_value());
  EXPECT_TRUE(s.Get("bytes").has_value());
  platform::setStdLogSink({});
}

}  // namespace
}  // namespace qrytide::vemo::webapp
