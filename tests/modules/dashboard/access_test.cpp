// Who reaches which dashboard page: the gate's session rule, the
// configuration check and the router's path cleaning together, with and
// without a dashboard password and a signed-in session; the sign-in form's
// answers; the refusal of state changes another site's page sends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

#include "platform/tcp.h"
#include "platform/tls.h"
#include "support/dashboard_stack.h"
#include "support/site_visit.h"
#include "support/text.h"
#include "vemo/password/password.h"

namespace qrytide::dashboard {
namespace {

using platform::Task;

constexpr const char* kPassword = "correct horse";

using testing::contains;

class DashboardAccess : public testing::DashboardStack {
 protected:
  void SetUp() override {
    DashboardStack::SetUp();
    // Fewer rounds than a real hash: the check is the same.
    hash = vemo::password::Hash(kPassword, 1000).value().text;
  }

  void configure(bool complete, bool password) {
    onLoop([&] {
      config.ServerKey = complete ? edge->script.key : "";
      if (password) {
        config.Auth = AuthConfig{.Dashboard = hash};
      } else {
        config.Auth.reset();
      }
      return true;
    });
  }

  // A request as written, without the client's path normalising.
  testing::RawReply raw(const std::string& path) {
    const std::string address = base.substr(std::string_view("https://").size());
    return loop.run([](std::string address, std::string path) -> Task<testing::RawReply> {
      auto tcp = co_await platform::dialTcp(address, std::chrono::seconds(5));
      if (!tcp) co_return testing::RawReply{.body = tcp.error().message()};
      const platform::TlsClientConfig tlsConfig{.insecure = true};
      auto tls = co_await platform::tlsClient(*tcp, tlsConfig);
      if (!tls) co_return testing::RawReply{.body = tls.error().message()};
      platform::StreamPtr s = *tls;
      (void)co_await s->write("GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
      co_return testing::parseReply(co_await testing::readToEnd(s));
    }(address, path));
  }

  std::string hash;
};

std::string outcome(int status, const std::string& location) {
  return location.empty() ? std::to_string(status) : fmt::format("{} {}", status, location);
}

TEST_F(DashboardAccess, PathsByConfigurationPasswordAndSession) {
  struct Column {
    const char* name;
    bool complete, password, session;
  };
  const Column columns[] = {
      {"complete", true, false, false},
      {"incomplete", false, false, false},
      {"complete, password", true, true, false},
      {"complete, password, signed in", true, true, true},
      {"incomplete, password", false, true, false},
      {"incomplete, password, signed in", false, true, true},
  };
  struct Row {
    const char* path;
    std::array<const char*, 6> expected;  // by column
  };
  const char* home = "200";
  const Row rows[] = {
      {"/", {home, "302 /config/", "302 /login", home, "302 /login", "302 /config/"}},
      {"/elsewhere", {home, "302 /config/", "302 /login", home, "302 /login", "302 /config/"}},
      // "/fa" (the icon font's folder) is a plain prefix: both are asked of
      // the file server, which has neither.
      {"/fancy", {"404", "404", "404", "404", "404", "404"}},
      {"/favicon.ico", {"404", "404", "404", "404", "404", "404"}},
      {"/health", {"200", "302 /config/", "302 /login", "200", "302 /login", "302 /config/"}},
      {"/security", {"200", "302 /config/", "302 /login", "200", "302 /login", "302 /config/"}},
      {"/settings", {"200", "302 /config/", "302 /login", "200", "302 /login", "302 /config/"}},
      {"/inspector/assets/x", {"404", "302 /config/", "302 /login", "404", "302 /login", "302 /config/"}},
      // Open to an incomplete configuration: a set-up behind a password
      // signs in here first, so the two never send a visitor in circles.
      {"/login", {"200", "200", "200", "200", "200", "200"}},
      {"/config/auth", {"200", "200", "302 /login", "200", "302 /login", "200"}},
      // The API's paths answer to the API key alone.
      {"/api/client/v1.0/config/login", {"200", "200", "200", "200", "200", "200"}},
      {"/js/client_api.js", {"200", "200", "200", "200", "200", "200"}},
      // Last: it ends the session.
      {"/logout", {"302 /login", "302 /config/", "302 /login", "302 /login", "302 /login", "302 /config/"}},
  };
  for (std::size_t c = 0; c < std::size(columns); ++c) {
    const Column& col = columns[c];
    SCOPED_TRACE(col.name);
    configure(col.complete, col.password);
    http::Client visitor({.insecure = true, .maxRedirects = 0});
    if (col.session) {
      auto signedIn = send(visitor, "/login", "POST", std::string("password=") + "correct+horse");
      ASSERT_EQ(outcome(signedIn.status, signedIn.location()), "302 /");
    }
    for (const auto& row : rows) {
      auto r = send(visitor, row.path);
      EXPECT_EQ(outcome(r.status, r.location()), row.expected[c]) << row.path;
      const bool homePage = std::string_view(row.path) == "/" || std::string_view(row.path) == "/elsewhere";
      if (homePage && std::string_view(row.expected[c]) == home) {
        EXPECT_TRUE(contains(r.body, "Server Information:")) << row.path;
      }
    }
    // The router cleans a path before any handler, behind the gate's open
    // prefixes: the visitor is sent to the clean path, which the gate then
    // judges on its own.
    for (auto [path, clean] : {std::pair{"/css/../settings/download", "/settings/download"},
                               {"/css/%2e%2e/settings/download", "/settings/download"},
                               {"/js/%2E%2E/logs?lines=5", "/logs?lines=5"}}) {
      auto r = raw(path);
      EXPECT_EQ(outcome(r.status, r.location()), fmt::format("301 {}", clean)) << path;
    }
  }
}

TEST_F(DashboardAccess, SignInAnswersInTheirOrder) {
  struct Case {
    const char* name;
    bool password;  // a dashboard password configured
    std::string method, path, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"method", true, "PUT", "/login", "password=x", 405, "Invalid method"},
      {"another method", false, "DELETE", "/login", "", 405, "Invalid method"},
      {"form", true, "POST", "/login", "password=%zz", 400, "Invalid form data"},
      {"empty", true, "POST", "/login", "password=", 400, "Password is required"},
      {"empty before the configuration", false, "POST", "/login", "other=1", 400, "Password is required"},
      {"no password set", false, "POST", "/login", "password=x", 500, "Authentication not configured"},
      {"wrong", true, "POST", "/login", "password=wrong", 200, "Invalid password"},
      {"from the query too", true, "POST", "/login?password=wrong", "other=1", 200, "Invalid password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(true, c.password);
    http::Client visitor({.insecure = true, .maxRedirects = 0});
    auto r = send(visitor, c.path, c.method, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.body, c.text)) << r.body;
    // No failed attempt makes or marks a session.
    EXPECT_FALSE(r.header.has("Set-Cookie"));
    EXPECT_EQ(send(visitor, "/tcp").status, c.password ? 302 : 200);
  }

  // The right password: a session cookie kept to this site's own pages.
  configure(true, true);
  http::Client visitor({.insecure = true, .maxRedirects = 0});
  auto form = send(visitor, "/login");
  EXPECT_EQ(form.status, 200);
  for (const char* part : {"Dashboard Login", "Passphrase", "Enter passphrase", "name=\"password\"", "Login", "Cancel"}) {
    EXPECT_TRUE(contains(form.body, part)) << part;
  }
  EXPECT_FALSE(contains(form.body, "Invalid password"));
  auto r = send(visitor, "/login", "POST", "password=correct+horse");
  EXPECT_EQ(outcome(r.status, r.location()), "302 /");
  const std::string cookie(r.header.get("Set-Cookie"));
  EXPECT_TRUE(contains(cookie, "SameSite=Strict")) << cookie;
  EXPECT_TRUE(contains(cookie, "Secure")) << cookie;
  EXPECT_TRUE(contains(cookie, "HttpOnly")) << cookie;
  EXPECT_EQ(send(visitor, "/tcp").status, 200);
  EXPECT_EQ(send(visitor, "/logout").status, 302);
  auto after = send(visitor, "/tcp");
  EXPECT_EQ(outcome(after.status, after.location()), "302 /login");

  // A session ID planted before sign-in (one the attacker got from the site
  // itself) is not the signed-in one: signing in sends a new ID, and the
  // planted one still leads to the login page.
  configure(true, false);
  http::Client attacker({.insecure = true, .maxRedirects = 0});
  auto planted = send(attacker, "/logout");
  configure(true, true);
  const std::string plantedCookie(planted.header.get("Set-Cookie"));
  const std::string plantedPair = plantedCookie.substr(0, plantedCookie.find(';'));
  ASSERT_FALSE(plantedPair.empty());
  const std::vector<std::pair<std::string, std::string>> withPlanted = {{"Cookie", plantedPair}};
  http::Client victim({.insecure = true, .maxRedirects = 0});
  auto signedIn = send(victim, "/login", "POST", "password=correct+horse", withPlanted);
  EXPECT_EQ(outcome(signedIn.status, signedIn.location()), "302 /");
  const std::string fresh(signedIn.header.get("Set-Cookie"));
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh.substr(0, fresh.find(';')), plantedPair);
  http::Client replay({.insecure = true, .maxRedirects = 0});
  auto reused = send(replay, "/tcp", "GET", "", withPlanted);
  EXPECT_EQ(outcome(reused.status, reused.location()), "302 /login");
}

TEST_F(DashboardAccess, StateChangesFromAnotherSiteAreRefused) {
  ASSERT_TRUE(onLoop([&] { return tun->Start().has_value(); }));
  ASSERT_TRUE(eventually([&] { return dash->Online(); }));
  const std::pair<std::string, std::string> crossSite[] = {
      {"Sec-Fetch-Site", "cross-site"},
      {"Sec-Fetch-Site", "same-site"},
      {"Origin", "https://evil.test"},
  };
  const std::string shutdownPath = "/api/client/v1.0/tun/shutdown";
  for (const auto& header : crossSite) {
    SCOPED_TRACE(header.first + ": " + header.second);
    const std::vector<std::pair<std::string, std::string>> headers = {header};
    auto toggled = send(client, "/toggle", "GET", "", headers);
    EXPECT_EQ(toggled.status, 403);
    // A page's refusal is the error page, the API's its JSON error.
    EXPECT_TRUE(contains(toggled.body, "Something went wrong...")) << toggled.body;
    EXPECT_TRUE(contains(toggled.body, "cross-site request refused"));
    auto posted = send(client, "/login", "POST", "password=x", headers);
    EXPECT_EQ(posted.status, 403);
    EXPECT_TRUE(contains(posted.body, "Something went wrong..."));
    auto api = send(client, shutdownPath, "POST", "{}", headers);
    EXPECT_EQ(api.status, 403);
    EXPECT_TRUE(contains(api.body, "\"cross-site request refused\"")) << api.body;
    for (const char* path : {"/logout", "/terminate", "/inspector/reset", "/inspector/replay", "/domains/delete",
                             "/config/sso", "/config/sso/cancel", "/tunnel/tcp/allocate"}) {
      EXPECT_EQ(send(client, path, "GET", "", headers).status, 403) << path;
    }
    // Pages that only show pass.
    EXPECT_EQ(send(client, "/tcp", "GET", "", headers).status, 200);
    EXPECT_TRUE(onLoop([&] { return dash->Online() && tun->IsStarted(); }));
  }

  // A program sends neither header; the browser's own page says same-origin.
  const std::vector<std::pair<std::string, std::string>> sameOrigin = {{"Sec-Fetch-Site", "same-origin"}};
  auto posted = send(client, "/login", "POST", "password=", sameOrigin);
  EXPECT_EQ(posted.status, 400);
  auto toggled = send("/toggle");
  EXPECT_EQ(outcome(toggled.status, toggled.location()), "302 /");
  EXPECT_FALSE(onLoop([&] { return tun->IsStarted(); }));
  EXPECT_NE(send(client, shutdownPath, "POST", "{}").status, 403);
}

}  // namespace
}  // namespace qrytide::dashboard
