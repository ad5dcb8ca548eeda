// The management API on 127.0.0.1 with a free port: the local HTTPS server
// asked with curl and http::Client (its routes, replies and gate), and the
// tunnel-side server through streams a fake edge pool opens.
#include "modules/service/api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "api_fixture.h"
#include "modules/api/auth.h"
#include "modules/api/reply.h"
#include "modules/release/release.h"
#include "modules/resolver/tunnel.h"
#include "modules/trace/trace.h"
#include "platform/http/client.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/command.h"
#include "support/peer_process.h"
#include "support/raw_reply.h"
#include "support/temp_dir.h"
#include "support/tunnel_pair.h"
#include "vemo/password/password.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::service {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::Task;
namespace http = platform::http;
namespace password = vemo::password;

const std::string kPing = "/api/client/v1.0/ping";
// The final newline belongs to the body; the replies are compared byte for byte.
const std::string kBasicOk = "{\"status\":true,\"message\":\"\",\"error\":\"\"}\n";
const std::string kUnknown = "{\"status\":false,\"message\":\"\",\"error\":\"invalid API endpoint\"}\n";

// Gives "" when hashing fails. The key gate treats an empty hash as no credential, so such a
// failure shows up as a 200 where a test expects 401.
std::string hashOf(const std::string& secret, int iterations = password::kRuleIterations) {
  auto h = password::Hash(secret, iterations);
  return h ? h->text : "";
}

TEST_F(ManagementAPI, RoutesAnswerWithExactRepliesAndBothJsonHeaders) {
  config.Key = "key<&>";
  config.Hostname = "t.example";
  config.ServerKey = "server-key";
  config.ServerHost = "edge.example:443";
  config.PortMappings.push_back(std::make_shared<const wirlet::PortMapRule>(
      wirlet::PortMapRule{.ListenPort = 8080, .DstPort = 80, .Destination = "db", .Transport = "tcp"}));
  const std::string arch = release::RunningArch();
  // The tail that both configuration replies share, starting after their differing first fields.
  // fmt turns each doubled brace into one, and the empty https and ports lists appear as null
  // rather than [].
  const std::string view = fmt::format(
      "\"version\":\"v1.2.0\",\"os\":\"linux\",\"arch\":\"{}\",\"https\":null,\"ports\":null,"
      "\"portmaps\":[{{\"port\":8080,\"dstPort\":80,\"destination\":\"db\",\"transport\":\"tcp\"}}]}}\n",
      arch);
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // exact; "-" for a reply that is not JSON
  };
  // A trailing slash makes a known route unknown (400), while a known route asked with the wrong
  // method gives 405. Ping sets no such limit: even DELETE gets the normal reply.
  const Case cases[] = {
      {"GET", "/api/client/v1.0/nothing", 400, kUnknown},
      {"GET", "/api/client/v1.0/config/", 400, kUnknown},
      {"POST", "/api/client/v1.0/config", 405, ""},
      {"PUT", "/api/client/v1.0/config/complete", 405, ""},
      {"GET", "/api/client/v1.0/config", 200, "{\"status\":false," + view},
      // Methods are compared in upper case.
      {"get", "/api/client/v1.0/config", 200, "{\"status\":false," + view},
      {"GET", "/api/client/v1.0/config/complete", 200,
       "{\"status\":false,\"hostname\":\"t.example\",\"serverKey\":\"server-key\",\"serverHost\":\"edge.example:443\","
       "\"key\":\"key\\u003c\\u0026\\u003e\"," + view},
      {"DELETE", kPing, 200, kBasicOk},
      {"GET", "/api/client", 301, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = curl(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    // The redirect is not JSON, so neither its body nor the two JSON headers are checked here; its
    // target is checked after the loop.
    if (c.body == "-") continue;
    EXPECT_EQ(reply.body, c.body);
    // A 405 has an empty body and carries no JSON headers, so the loop stops here for it.
    if (c.status == 405) {
      EXPECT_EQ(reply.get("Content-Length"), "0");
      continue;
    }
    EXPECT_EQ(reply.get("Content-Type"), "application/json");
    EXPECT_EQ(reply.get("Close"), "true");
  }
  EXPECT_EQ(curl("GET", "/api/client").location(), "/api/client/");
  // The certificate was made for the address curl connected to (no SNI).
  EXPECT_TRUE(std::filesystem::exists(dir.file("ssc/127.0.0.1.pem")));
}

// runtimeVersion equals version until an update is marked as done; then it takes the update's
// version, here v1.3.0 beside the unchanged v1.2.0.
TEST_F(ManagementAPI, InfoReportsVersionsAndTheTunnelConnection) {
  auto info = [&] { return send("/api/client/v1.0/info").body; };
  EXPECT_EQ(info(),
            "{\"status\":true,\"error\":\"\",\"version\":\"v1.2.0\",\"runtimeVersion\":\"v1.2.0\","
            "\"isUpdated\":false,\"isTunConnected\":false}\n");
  // Changed on the loop thread, where the API's handlers read the same objects, so no request sees
  // half of the change.
  onLoop([&] {
    config.IsUpdated = true;
    config.Update = ClientUpdate{.Enable = true, .Version = "v1.3.0"};
    api->SetTunConnection(true);
    return true;
  });
  EXPECT_EQ(info(),
            "{\"status\":true,\"error\":\"\",\"version\":\"v1.2.0\",\"runtimeVersion\":\"v1.3.0\","
            "\"isUpdated\":true,\"isTunConnected\":true}\n");
  // The flag set on the API must also reach the tunnel-side resolver, not just the info reply.
  EXPECT_TRUE(onLoop([&] { return api->TunnelResolver()->IsTunConnected(); }));
}

TEST_F(ManagementAPI, TheApiKeyGate) {
  // Hashed once and shared by the cases, since each derivation is slow on purpose.
  const std::string stored = hashOf("hashed-key");
  struct Case {
    const char* name;
    std::string env, hash, path, key;
    int status;
    std::string body;  // exact for refusals
  };
  const std::string required = "API token required\n", invalid = "Invalid API token\n";
  // The variable and the hash are alternatives: with both set, either key opens the gate. A
  // configured hash that cannot be parsed still closes it, since treating it as absent would leave
  // the API open. The path test is a bare prefix, so /apix needs a key too, while the asset path
  // gets past the gate and ends in an ordinary 404.
  const Case cases[] = {
      {"no credential: open", "", "", kPing, "", 200, kBasicOk},
      {"variable, no header", "env-key", "", kPing, "", 401, required},
      {"variable, wrong key", "env-key", "", kPing, "env-kez", 401, invalid},
      {"variable, its value", "env-key", "", kPing, "env-key", 200, kBasicOk},
      {"hash, no header", "", stored, kPing, "", 401, required},
      {"hash, matching key", "", stored, kPing, "hashed-key", 200, kBasicOk},
      {"hash, wrong key", "", stored, kPing, "hashed-kez", 401, invalid},
      {"both, the variable's value", "env-key", stored, kPing, "env-key", 200, kBasicOk},
      {"both, the hash's key", "env-key", stored, kPing, "hashed-key", 200, kBasicOk},
      {"both, neither", "env-key", stored, kPing, "other", 401, invalid},
      {"a hash that does not parse matches nothing", "", "pbkdf2:sha224:1000$saltsalt", kPing, "saltsalt", 401,
       invalid},
      {"every path that begins with /api", "env-key", "", "/apix", "", 401, required},
      {"assets are open", "env-key", "", "/css/site.css", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round and unsets the variable at its end, so no case inherits the token of the
    // one before. The server is already running, so the cases also show that the gate looks up
    // both credentials per request.
    TokenEnv env(c.env);
    onLoop([&] {
      config.Auth = AuthConfig{.API = c.hash};
      return true;
    });
    auto reply = send(c.path, c.key);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Refusals by the key gate are plain text, unlike the JSON replies of the endpoints behind it.
    if (c.status == 401) EXPECT_EQ(reply.header.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ManagementAPI, TheDashboardPasswordGate) {
  onLoop([&] {
    config.Auth = AuthConfig{.Dashboard = hashOf("dash")};
    auto page = [](std::string text) {
      // Captures the text by value because the handler outlives the call that builds it.
      return [text](http::ResponseWriter& w, http::Request&) -> Task<Status> { co_return co_await w.write(text); };
    };
    // The "/" handler also answers paths without a handler of their own. In the table below,
    // "home" for a path such as /js/app.js therefore means that the gate let the request through.
    auto& local = *api->LocalResolver();
    bool added = local.HandleFunc("/", page("home")) && local.HandleFunc("/other", page("other"));
    // The sign-in and sign-out pages as the dashboard writes them.
    added = added && local.HandleFunc("/login", [](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
      api::SetAuthentication(vemo::webapp::StartSession(&w, &r), true);
      co_return co_await w.write("signed in");
    });
    // One handler serves both paths, and the sequence further down signs out once through each.
    added = added && local.HandleFuncEx({"/logout", "/signout"}, [](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
      api::ClearAuthentication(w, r);
      co_return co_await w.write("signed out");
    });
    return added;
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case signedOut[] = {
      {"/", 302, "<a href=\"/login\">Found</a>.\n\n"},
      {"/config", 302, "<a href=\"/login\">Found</a>.\n\n"},
      {"/inspector/events", 302, "<a href=\"/login\">Found</a>.\n\n"},
      {"/favicon.ico", 200, "home"},
      {"/fa/webfonts/x.woff", 200, "home"},
      {"/images/logo.png", 200, "home"},
      {"/js/app.js", 200, "home"},
      {"/apix", 200, "home"},  // the key rule, and no key is set
  };
  for (const auto& c : signedOut) {
    SCOPED_TRACE(c.path);
    // The fixture's client does not follow redirects, so the 302 itself can be checked.
    auto reply = send(c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 302) EXPECT_EQ(reply.header.get("Location"), "/login");
  }
  {
    // With a key set, /apix falls under the key rule and gives 401; it is not sent to the sign-in
    // page like other signed-out requests.
    TokenEnv env("env-key");
    EXPECT_EQ(send("/apix").status, 401);
  }
  // The order matters from here on: the client carries its session cookie from one call to the
  // next, so each page shows the state that the previous sign-in or sign-out left behind.
  EXPECT_EQ(send("/login").body, "signed in");
  EXPECT_EQ(send("/").body, "home");
  EXPECT_EQ(send("/other").body, "other");
  EXPECT_EQ(send("/logout").body, "signed out");
  EXPECT_EQ(send("/").status, 302);
  EXPECT_EQ(send("/login").body, "signed in");
  EXPECT_EQ(send("/signout").body, "signed out");
  EXPECT_EQ(send("/other").status, 302);

  // Without a dashboard password nothing registers the host: signing out
  // there starts no session and sets no cookie.
  onLoop([&] {
    config.Auth.reset();
    return true;
  });
  // A new client has no cookies, so a session cookie in the reply could come from this request
  // alone.
  http::Client fresh({.insecure = true});
  http::ClientRequest req{.url = base + "/logout"};
  req.header.set("Host", "never-seen.test");
  auto reply = fresh.send(req);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "signed out");
  EXPECT_EQ(reply->header.get("Set-Cookie"), "");
}

TEST_F(ManagementAPI, TheGateRefusesStateChangesFromOtherSites) {
  // Without a final slash the mark covers just this path; with one, as in "/tun/", it covers what
  // lies below. So /tun/stop is refused to other sites and /tunnel is not.
  api::AddStateChangingRoute("/toggle");
  api::AddStateChangingRoute("/tun/");
  onLoop([&] {
    return api->LocalResolver()->HandleFunc("/", [](http::ResponseWriter& w, http::Request&) -> Task<Status> {
      co_return co_await w.write("page");
    });
  });
  const std::string own = base;  // https://127.0.0.1:port
  const std::string refused = "{\"status\":false,\"message\":\"\",\"error\":\"cross-site request refused\"}\n";
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
  };
  // Requests with neither header count as programs and pass. Sec-Fetch-Site passes as same-origin
  // or none; cross-site and same-site are refused for API paths, and cross-site also for methods
  // that change state. A cross-site GET of a page is let through so that links work, unless the
  // route was marked above. With an Origin header alone, the value must equal the server's own
  // origin, and "null" never does.
  const Case cases[] = {
      {"a program's GET", "GET", kPing, {}, 200},
      {"a program's POST", "POST", kPing, {}, 200},
      {"an image tag on another site", "GET", kPing, {"Sec-Fetch-Site: cross-site"}, 403},
      {"a sibling site is another origin", "GET", kPing, {"Sec-Fetch-Site: same-site"}, 403},
      {"a no-cors POST from another site", "POST", kPing,
       {"Sec-Fetch-Site: cross-site", "Origin: https://evil.example", "Content-Type: text/plain"}, 403},
      {"an Origin alone, another site", "POST", "/", {"Origin: https://evil.example"}, 403},
      {"an opaque Origin", "DELETE", "/", {"Origin: null"}, 403},
      {"the other scheme is another origin", "PUT", "/", {"Origin: " + ("http" + own.substr(5))}, 403},
      {"a cross-site POST to an asset path", "POST", "/css/x.css", {"Sec-Fetch-Site: cross-site"}, 403},
      {"the dashboard's own POST", "POST", "/", {"Sec-Fetch-Site: same-origin", "Origin: " + own}, 200},
      {"its own API call", "PATCH", kPing, {"Origin: " + own}, 200},
      {"typed into the address bar", "GET", kPing, {"Sec-Fetch-Site: none"}, 200},
      {"following a link to a page", "GET", "/", {"Sec-Fetch-Site: cross-site"}, 200},
      {"a link to a marked route", "GET", "/toggle", {"Sec-Fetch-Site: cross-site"}, 403},
      {"a link below a marked subtree", "GET", "/tun/stop", {"Sec-Fetch-Site: cross-site"}, 403},
      {"beside the subtree", "GET", "/tunnel", {"Sec-Fetch-Site: cross-site"}, 200},
      {"a marked route from the dashboard", "GET", "/toggle", {"Sec-Fetch-Site: same-origin"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Becomes one quoted -H option per header; without headers it stays empty and curl sends
    // neither Origin nor Sec-Fetch-Site.
    std::string flags;
    for (const auto& h : c.headers) flags += " -H " + testing::shellQuote(h);
    auto reply = testing::parseReply(testing::runShell(
        fmt::format("curl -sk -i -X {}{} {}", c.method, flags, testing::shellQuote(base + c.path))));
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    // Requests that pass are judged by status alone, because some reach the ping endpoint and
    // others the page handler.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, refused);
      EXPECT_EQ(reply.get("Content-Type"), "application/json");
    }
  }

  // The rule a hostile page posts is neither registered nor saved.
  auto posted = testing::parseReply(testing::runShell(fmt::format(
      "curl -sk -i -X POST -H 'Sec-Fetch-Site: cross-site' -H 'Content-Type: text/plain' --data {} {}",
      testing::shellQuote(R"({"https":[{"domain":"x","webRoot":"/"}]})"),
      testing::shellQuote(base + "/api/client/v1.0/traffic/create"))));
  EXPECT_EQ(posted.status, 403);
  // A 403 alone would not prove that the rule was dropped, so both the configuration in memory and
  // the file on disk are checked.
  EXPECT_TRUE(onLoop([&] { return config.Https.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));

  // The management host's session cookie is sent to same-site requests only.
  // A signed-out page request is only redirected: it starts no session.
  const std::size_t sessions = onLoop([&] {
    // The password is set and the sessions are counted in one step on the loop, before any
    // signed-out request can arrive.
    config.Auth = AuthConfig{.Dashboard = hashOf("dash")};
    return vemo::webapp::DefaultStore().size();
  });
  bool added = onLoop([&] {
    return api->LocalResolver()
        ->HandleFunc("/login",
                     [](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
                       api::SetAuthentication(vemo::webapp::StartSession(&w, &r), true);
                       co_return co_await w.write("signed in");
                     })
        .has_value();
  });
  // Had the registration failed, "/" would answer /login with "page" and no cookie, and the checks
  // below would mislead.
  ASSERT_TRUE(added);
  // curl keeps no cookies between runs, so each round is a new visitor. A session started per
  // visitor would raise the count by three.
  for (int i = 0; i < 3; ++i) {
    auto signedOut = curl("GET", "/");
    EXPECT_EQ(signedOut.status, 302);
    EXPECT_FALSE(signedOut.setCookie(vemo::webapp::CookieName()).has_value()) << signedOut.raw;
  }
  EXPECT_EQ(onLoop([&] { return vemo::webapp::DefaultStore().size(); }), sessions);
  auto page = curl("GET", "/login");
  EXPECT_EQ(page.status, 200);
  auto cookie = page.setCookie(vemo::webapp::CookieName());
  ASSERT_TRUE(cookie.has_value()) << page.raw;
  EXPECT_EQ(cookie->sameSite, http::SameSite::strict);
}

TEST_F(ManagementAPI, OneGateVerifiesAKeyOnceAndOneAtATime) {
  const std::string key = "right-key";
  onLoop([&] {
    // The strong iteration count keeps each check slow enough for concurrent requests to overlap.
    config.Auth = AuthConfig{.API = hashOf(key, password::kStrongIterations)};
    return true;
  });
  auto first = api::NewAuthMiddleware(&config), second = api::NewAuthMiddleware(&config);
  onLoop([&] {
    // Both gates join a server that already enforces the key. The counts below show that the gate
    // added last does the verifying: second counts up while first stays at 0.
    api->LocalResolver()->UseMiddleware(first->Bind());
    api->LocalResolver()->UseMiddleware(second->Bind());
    return true;
  });
  // The counters belong to the loop, so they are read there.
  auto derivations = [&](const std::shared_ptr<api::AuthMiddleware>& g) {
    return onLoop([&] { return g->keyDerivations(); });
  };

  // 50 requests at once with the right key: one derivation, by the one gate.
  std::atomic<int> passed = 0;
  std::vector<std::thread> senders;
  // Ten threads with five requests each make the 50 expected below. Each thread has its own
  // client, and the comparison adds 1 for a 200 and 0 otherwise.
  for (int t = 0; t < 10; ++t) {
    senders.emplace_back([&] {
      http::Client own({.insecure = true});
      for (int i = 0; i < 5; ++i) passed += send(own, kPing, key).status == 200;
    });
  }
  for (auto& s : senders) s.join();
  // Joined threads must go before the vector is used again, because the later loop joins whatever
  // it holds.
  senders.clear();
  EXPECT_EQ(passed.load(), 50);
  EXPECT_EQ(derivations(second), 1u);
  EXPECT_EQ(derivations(first), 0u);

  // Wrong keys verify one after another on the worker pool; meanwhile the
  // loop answers the remembered key at once.
  constexpr int kWrong = 6;
  std::atomic<int> refused = 0;
  for (int t = 0; t < kWrong; ++t) {
    // t is captured by value: the loop changes it while the threads are running, and each key must
    // differ.
    senders.emplace_back([&, t] {
      http::Client own({.insecure = true});
      refused += send(own, kPing, fmt::format("wrong-{}", t)).status == 401;
    });
  }
  // The right key accounts for one derivation, so a count of 2 means that a wrong key has reached
  // the verifier. The wait gives up after 30,000 rounds of at least 1 ms.
  for (int i = 0; i < 30'000 && derivations(second) < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(send(kPing, key).status, 200);
  // With six slow checks in a row, some must still be open when the ping returns; had the ping
  // queued behind them, refused would already be 6.
  EXPECT_LT(refused.load(), kWrong) << "every wrong key was verified before the ping was answered";
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused.load(), kWrong);
  // One for the right key and six for the wrong ones make 7, so the last ping with the remembered
  // key cost no further derivation.
  EXPECT_EQ(derivations(second), 1u + kWrong);
}

// Whether the server ends a new connection that sends nothing before limit.
bool serverEndsASilentConnection(platform::Loop& loop, const std::string& address, std::chrono::seconds limit) {
  // Address and limit are parameters rather than captures, so the coroutine frame holds its own
  // copies.
  return loop.run([](std::string address, std::chrono::seconds limit) -> Task<bool> {
    auto c = co_await platform::dialTcp(address, std::chrono::seconds(5));
    // A failed dial counts as false too: the question is whether the server ended a connection
    // that was really open.
    if (!c) co_return false;
    (*c)->setReadDeadline(platform::steadyClock().after(limit));
    std::byte b[16];
    auto n = co_await (*c)->read(b);
    (void)(*c)->close();
    // A read that fails for a reason other than the deadline means that the server ended the
    // connection. A timeout means it was still open, and received bytes also give false.
    co_return !n && !n.error().timeout();
  }(address, limit));
}

// A client that never sends its TLS hello is given seconds, not minutes.
TEST_F(ManagementAPI, ASilentConnectionIsClosedWithinSeconds) {
  // The 30 s are this test's upper bound, not the server's own limit.
  EXPECT_TRUE(serverEndsASilentConnection(loop, api->LocalAddress(), 30s)) << "the connection was still open after 30 s";
}

// Connections past the cap are closed at once; once the held ones go, a
// request is served again.
TEST_F(ManagementAPI, ConnectionsPastTheCapAreClosedAtOnce) {
  // Must match the server's cap: with a smaller number the extra connection below would be
  // accepted, with a larger one the count could not reach it.
  constexpr int kCap = 256;
  std::vector<platform::StreamPtr> held;
  const bool full = loop.run([&]() -> Task<bool> {
    for (int i = 0; i < kCap; ++i) {
      auto c = co_await platform::dialTcp(api->LocalAddress(), std::chrono::seconds(5));
      if (!c) co_return false;
      held.push_back(std::move(*c));
    }
    // A dial can succeed before the server has accepted and counted the connection, so the test
    // polls, up to 5000 times, until the count catches up.
    for (int i = 0; i < 5000 && api->LocalResolver()->server()->connections() < kCap; ++i) {
      co_await testing::sleepFor(std::chrono::milliseconds(1));
    }
    co_return api->LocalResolver()->server()->connections() == kCap;
  }());
  ASSERT_TRUE(full);
  // This is connection 257. Its limit is 5 s, against 30 s in the silent-client test, so the
  // server has to close it promptly.
  EXPECT_TRUE(serverEndsASilentConnection(loop, api->LocalAddress(), 5s)) << "a connection past the cap was kept open";
  // The streams were opened on the loop, so they are closed there as well.
  onLoop([&] {
    for (auto& c : held) (void)c->close();
    held.clear();
    return true;
  });
  // The server notices the closed connections a little later; a request sent before its count
  // falls could still be turned away at the cap.
  ASSERT_TRUE(testing::waitUntil([&] { return onLoop([&] { return api->LocalResolver()->server()->connections(); }) == 0; }));
  EXPECT_EQ(send(kPing).status, 200);
}

// Wrong keys wait for their turn in a bounded queue: requests beyond it are
// answered 503 at once, and the remembered right key never waits.
TEST_F(ManagementAPI, KeyChecksWaitInABoundedQueueThatTheRememberedKeySkips) {
  const std::string key = "right-key";
  onLoop([&] {
    config.Auth = AuthConfig{.API = hashOf(key, password::kStrongIterations)};
    return true;
  });
  EXPECT_EQ(send(kPing, key).status, 200);  // remembered from now on
  constexpr int kWrong = 16;
  // Must stay below the 16 requests sent, or no request would overflow the queue and the wait for
  // a 503 would time out.
  constexpr int kQueue = static_cast<int>(api::AuthMiddleware::kMaxKeyChecks);
  std::string script;
  for (int i = 0; i < kWrong; ++i) {
    // Each curl runs in the background with its streams redirected, so the shell returns without
    // waiting for it, and appends just its status code to the file. fmt reduces the doubled braces
    // to %{http_code}.
    script += fmt::format("curl -sk -o /dev/null -w '%{{http_code}}\\n' -H 'X-API-Key: wrong-{}' {} >> {} 2>/dev/null </dev/null & ",
                          i, testing::shellQuote(base + kPing), testing::shellQuote(dir.file("codes")));
  }
  testing::runShell(script);
  // Reads the file afresh on each call and counts equal lines; a code that has not appeared yet
  // counts as 0.
  auto codes = [&] {
    std::map<std::string, int> count;
    std::istringstream in(testing::readFile(dir.file("codes")));
    for (std::string line; std::getline(in, line);) ++count[line];
    return count;
  };
  // Busy answers come at once, while the queue is still being worked off.
  ASSERT_TRUE(testing::waitUntil([&] { return codes()["503"] > 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(send(kPing, key).status, 200);
  // Fewer 401s than queue places means that some wrong keys were still waiting when the remembered
  // key got its answer.
  EXPECT_LT(codes()["401"], kQueue) << "the remembered key waited behind the queue";
  // Each request ends in exactly one of the two codes, so their sum reaching 16 means that the
  // queue is empty and the final split can be checked.
  ASSERT_TRUE(testing::waitUntil([&] { return codes()["401"] + codes()["503"] == kWrong; }, std::chrono::seconds(60)));
  EXPECT_EQ(codes()["401"], kQueue);
  EXPECT_EQ(codes()["503"], kWrong - kQueue);
}

// A key check whose client left before its turn is dropped without a
// derivation; the check running when they left ends as it would.
TEST_F(ManagementAPI, AKeyCheckWhoseClientLeftIsDropped) {
  // About a second per derivation, longer than the clients wait.
  onLoop([&] {
    config.Auth = AuthConfig{.API = hashOf("right-key", 5 * password::kStrongIterations)};
    return true;
  });
  // A gate of the test's own gives access to the counters. It is added last and therefore does the
  // verifying.
  const auto gate = onLoop([&] {
    auto g = api::NewAuthMiddleware(&config);
    api->LocalResolver()->UseMiddleware(g->Bind());
    return g;
  });
  constexpr int kLeaving = 6;
  std::string script;
  for (int i = 0; i < kLeaving; ++i) {
    // curl gives up after 0.3 s, well before one derivation ends, so the requests still queued
    // lose their clients.
    script += fmt::format("curl -sk -o /dev/null --max-time 0.3 -H 'X-API-Key: wrong-{}' {} </dev/null & ", i,
                          testing::shellQuote(base + kPing));
  }
  // The final wait keeps the shell until the six clients have gone, so what remains in the queue
  // belongs to nobody.
  testing::runShell(script + "wait");
  ASSERT_TRUE(testing::waitUntil([&] { return onLoop([&] { return gate->keyChecks(); }) == 0; },
                                 std::chrono::seconds(60)));
  // Six checks were asked for and at most two may have run: the one under way when the clients
  // left, with room for one more.
  EXPECT_LT(onLoop([&] { return gate->keyDerivations(); }), 3u) << "checks ran for clients that had left";
}

// Hands every stream to the target resolver and keeps its error.
class Forward final : public tunnel::Resolver {
 public:
  // The error string is borrowed and must outlive this object and the streams it resolves.
  Forward(std::shared_ptr<tunnel::Resolver> target, std::string* error) : target_(std::move(target)), error_(error) {}
  // Leaves the target open, since the API owns it and goes on using it.
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    auto st = co_await target_->Resolve(flowID, std::move(stream));
    // Written on failure only, so an empty string afterwards means that no refusal was seen.
    if (!st) *error_ = st.error().message();
    co_return st;
  }

 private:
  std::shared_ptr<tunnel::Resolver> target_;
  std::string* error_;
};

// The whole reply a stream carries until it ends.
Task<std::string> readToEnd(platform::StreamPtr s) {
  std::string all, buf(4096, '\0');
  for (;;) {
    auto n = co_await s->read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
    // Any read error ends the loop, the normal end of the stream included, so a broken stream
    // yields the part that had arrived.
    if (!n) co_return all;
    all.append(buf.data(), *n);
  }
}

TEST_F(ManagementAPI, TheTunnelSideServesWithoutAGateAndRefusesForeignFlows) {
  // The token is set but the request below carries no key: on the local server it would get 401,
  // so the 200 shows that the tunnel side has no key gate.
  TokenEnv env("env-key");
  config.Key = "account-key";
  // "Connection: close" makes the server end the stream after its reply; readToEnd would otherwise
  // keep waiting.
  const std::string request =
      "GET /api/client/v1.0/config/complete HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n";
  std::string refusal;
  auto [served, refused] = loop.run([&]() -> Task<std::pair<std::string, std::string>> {
    auto ex = co_await platform::asio::this_coro::executor;
    // The edge opens a stream of the management flow; the tunnel's flow table
    // routes it to the tunnel-side server.
    // Named options: g++ 12 destroys a temporary inside co_await twice.
    const testing::PoolPairOptions management{.clientResolver = tun->GetTunResolver()};
    auto pair = co_await testing::PoolPair::overPipes(ex, management);
    // The error text takes the place of the reply, so the failing status check prints it.
    if (!pair) co_return std::pair{pair.error().message(), std::string()};
    std::string one;
    if (auto s = (*pair)->openFromEdge(api::ManagementFlow().ID()); s) {
      (void)co_await (*s)->write(request);
      one = co_await readToEnd(*s);
    }

    // Streams of another flow handed to the same resolver are refused.
    const tunnel::Flow foreign{.Protocol = "tcp", .DestHost = "other.example", .SrcPort = -81};
    // This pair bypasses the tunnel's flow table and hands its streams straight to the API's
    // resolver, so the refusal must come from the resolver's own check of the flow ID.
    const testing::PoolPairOptions forwarded{.clientResolver = std::make_shared<Forward>(api->TunnelResolver(), &refusal)};
    auto pair2 = co_await testing::PoolPair::overPipes(ex, forwarded);
    std::string two;
    if (pair2) {
      auto s2 = (*pair2)->openFromEdge(foreign.ID());
      if (s2) {
        (void)co_await (*s2)->write(request);
        two = co_await readToEnd(*s2);
      }
      co_await (*pair2)->release();
    }
    co_await (*pair)->release();
    co_return std::pair{one, two};
  }());
  auto reply = testing::parseReply(served);
  EXPECT_EQ(reply.status, 200) << served;
  EXPECT_NE(reply.body.find("\"key\":\"account-key\""), std::string::npos) << reply.body;
  EXPECT_EQ(reply.get("Close"), "true");
  EXPECT_EQ(refused, "");
  // An empty reply would also result if no stream had been opened; the recorded error proves that
  // the resolver was reached and refused the flow.
  EXPECT_EQ(refusal, "invalid traffic flow passed to this resolver");
}

TEST_F(ManagementAPI, StartOnceAndListenErrorsAsTheyCame) {
  const std::string address = api->LocalAddress();
  auto resolverBefore = api->LocalResolver();
  // A second Start succeeds without doing anything: address and resolver stay the same, so
  // existing users of them are not cut off.
  EXPECT_TRUE(onLoop([&] { return api->Start().has_value(); }));
  EXPECT_EQ(api->LocalAddress(), address);
  EXPECT_EQ(api->LocalResolver(), resolverBefore);

  auto [expected, got, state] = onLoop([&] {
    // Binding the occupied address directly yields the system's own error text, which Start must
    // pass on unchanged.
    auto taken = platform::listenTcp(loop.executor(), address);
    API second(loop.executor());
    second.Tun = tun;
    second.Address = "127.0.0.1";
    second.Port = std::stoi(address.substr(address.rfind(':') + 1));
    (void)second.Init(&config);
    auto st = second.Start();
    return std::tuple{taken ? std::string("bound twice") : taken.error().message(),
                      st ? std::string("started") : st.error().message(), second.State()};
  });
  EXPECT_EQ(got, expected);
  // State 1 is what Init leaves; the failed Start must not advance it to 2, the state in which the
  // fixture closes a running API.
  EXPECT_EQ(state, 1);
}

TEST(ManagementAPIInit, ChecksItsInputsAndFallsBackToANoopPortMapper) {
  testing::TempDir dir;
  // The log goes to the test's folder because a warning is looked up there below.
  ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
  platform::Loop loop;
  auto tun = std::make_shared<Tunnel>(loop.executor());
  Configuration config;
  config.DirPath = dir.str();

  API noConfig(loop.executor());
  noConfig.Tun = tun;
  EXPECT_EQ(noConfig.Init(nullptr).error().message(), "invalid (nil) configuration");
  API noTunnel(loop.executor());
  EXPECT_EQ(noTunnel.Init(&config).error().message(), "invalid (nil) service.Tunnel pointer");
  // A missing input is rejected before the state changes, whereas a successful Init moves it to 1.
  EXPECT_EQ(noTunnel.State(), 0);

  API managed(loop.executor());
  managed.Tun = tun;
  ASSERT_TRUE(managed.Init(&config));
  EXPECT_EQ(managed.State(), 1);
  EXPECT_NE(std::dynamic_pointer_cast<api::NoopPortMapper>(managed.PortMapper), nullptr);
  EXPECT_NE(testing::readFile(dir.file("trace.log")).find("[WARN] invalid (nil) PortMapper pointer, using noop"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("ssc")));

  // A configuration folder that cannot hold "ssc": the manager's error.
  testing::writeFile(dir.file("file"), "");
  Configuration blocked;
  // The path names a regular file, so no folder can be created below it.
  blocked.DirPath = dir.file("file");
  API broken(loop.executor());
  broken.Tun = tun;
  auto st = broken.Init(&blocked);
  ASSERT_FALSE(st);
  // The state is 1 although Init failed, so callers must go by Init's result and not by the state.
  EXPECT_EQ(broken.State(), 1);
  // The trace level is process-wide and outlives the test, so it is put back to the default.
  ASSERT_TRUE(trace::Init(dir.str(), trace::kDefaultLevel));
}

}  // namespace
}  // namespace qrytide::service
