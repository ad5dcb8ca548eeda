/*
 * Runs the relay's OpenID Connect gate against a fake provider, sending raw HTTP to a relay test
 * server as a browser would. Most gate tests go through withGate, which puts the gate ahead of a
 * recording handler, so a test can tell a request that was let through from one the gate answered
 * itself. A sign-in has a fixed order: login() collects state, nonce and session cookie from the
 * redirect, the test gives the provider ID-token claims with that nonce, and callback() comes back
 * with the state. The provider and the recorder keep their settings between steps, so loops over
 * cases reset what the next case depends on. The path helpers and the construction of a gate are
 * tested without that chain.
 */
#include "modules/relay/openid.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "fakes/oidc.h"
#include "platform/http/cookie.h"
#include "support/async.h"
#include "support/raw_reply.h"
#include "support/relay_server.h"
#include "support/silent_listener.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {
namespace {

using namespace std::chrono_literals;
using fakes::FakeOidcProvider;
using testing::RecordingHandler;
using testing::RelayTestServer;

// ---------------------------------------------------------------- paths

TEST(OpenIDPaths, NormalizeOIDCPath) {
  // An absolute URL is cut down to its path and loses its query, while input that already starts
  // with a slash keeps it. Blank input stays empty instead of turning into "/", so an unset path
  // can still be told from a set one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"/oidc/start", "/oidc/start"},
      {" /x?y=1 ", "/x?y=1"},               // a leading "/" is kept as it is
      {"sso/start", "/sso/start"},          // relative path
      {"https://site.test/auth/cb", "/auth/cb"},
      {"https://site.test/auth/cb?x=1", "/auth/cb"},
      {"https://site.test", "/https://site.test"},  // no path
      {"%zz", "/%zz"},                      // does not parse
      {"?a=b", "/?a=b"},
  };
  // The quotes in the message make an empty or blank input visible when a case fails.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeOIDCPath(in), want) << '"' << in << '"';
}

TEST(OpenIDPaths, SanitizeReturnToKeepsOnlyLocalAddresses) {
  // Whatever is refused becomes "/" and not an error. The checks must look at the decoded path as
  // well: "/%09/evil.com" decodes to a slash, a tab and "/evil.com", and once a browser drops the
  // tab it reads "//evil.com", which names another host. "%zz" also gives "/" here, where
  // normalizeOIDCPath keeps the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" /a?b=1 ", "/a?b=1"},
      {"/reports?x=1", "/reports?x=1"},
      {"reports", "/reports"},
      {"?x=1", "/?x=1"},
      {"", "/"},
      {"//evil.com", "/"},
      {"https://evil.com/x", "/"},
      {"http:evil.com", "/"},            // a scheme without a host
      {"/\\evil.com", "/"},              // a browser reads "\" as "/"
      {"/%5Cevil.com", "/"},
      {"/%09/evil.com", "/"},            // browsers drop the tab
      {"/%2F%2Fevil.com", "/"},          // decodes to "///evil.com"
      {"/a\nb", "/"},
      {"%zz", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeReturnTo(in), want) << '"' << in << '"';
}

// ---------------------------------------------------------------- the gate

using Reply = testing::RawReply;
using testing::parseReply;

// A sign-in begun at the gate: the provider address it sent the browser to
// and the web session that holds its state.
struct Login {
  Reply reply;
  http::Values params;  // of the authorization address
  std::string session;  // "NAME=ID" for a Cookie header
};

// Both the Domain of the rule and the default Host of requests, so that they match unless a test
// passes another host on purpose.
constexpr std::string_view kSite = "site.test";

// What one test shares with its gate. It lives in the coroutine of withGate and is passed to the
// body by reference, so nothing started by a body may use it after the body has ended.
struct Env {
  std::shared_ptr<FakeOidcProvider> op;
  std::shared_ptr<RelayTestServer> server;
  std::shared_ptr<RecordingHandler> recorder;
  std::shared_ptr<OpenIDAuth> gate;

  // `headers` is pasted in as it is, so every line in it must end with CRLF; an empty string adds
  // nothing. The strings are taken by value because the coroutine may run after the caller's
  // temporaries are gone, while `host` is only a view and has to outlive the await.
  Task<Reply> get(std::string target, std::string headers = {}, std::string_view host = kSite) {
    co_return parseReply(co_await server->exchange(fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host, headers)));
  }
  // Reads the redirect without checking it. If Location does not parse, `params` stays empty, and
  // if the reply sets no session cookie, `session` does; the tests assert on those themselves.
  Task<Login> login(std::string target, std::string headers = {}) {
    Login l;
    l.reply = co_await get(std::move(target), std::move(headers));
    auto u = http::parseUrl(l.reply.location());
    if (u) l.params = u->query();
    // A reply can set several cookies, so the session cookie is picked by name.
    for (auto& c : http::readSetCookies(l.reply.header))
      if (c.name == vemo::webapp::CookieName()) l.session = c.name + "=" + c.value;
    co_return l;
  }
  // The provider's return to the gate for that sign-in.
  Task<Reply> callback(const Login& l, std::string query, std::string headers = {}) {
    // Sends the session cookie of the sign-in, because the expected state is kept in that web
    // session and not in the address. `l` is a reference and must stay alive until the task is
    // done.
    co_return co_await get("/oidc/callback?" + query, "Cookie: " + l.session + "\r\n" + headers);
  }
  // Builds the query at once and returns the other overload's task. The code "c1" is what the
  // token request is later expected to carry.
  Task<Reply> callback(const Login& l) { return callback(l, "code=c1&state=" + l.params.get("state")); }
  // Good ID-token claims for the sign-in, with more members.
  std::string claimsFor(const Login& l, std::string_view extra = R"("email":"alice@site.test","name":"Alice")") {
    // Can only be used after login(), which supplies the nonce. The comma is written just when
    // there are further members, since a trailing one would make the claims invalid JSON: an empty
    // `extra` gives "nonce":"N" alone.
    return op->claims(fmt::format(R"("nonce":"{}"{}{})", l.params.get("nonce"), extra.empty() ? "" : ",", extra));
  }
};

// The path of RedirectURL has to be the one that Env::callback requests, and ClientID the audience
// of the ID tokens, or no sign-in in these tests would complete.
wirlet::HttpServiceRule ruleFor(const std::string& providerUrl) {
  wirlet::HttpServiceRule hs;
  hs.Domain = std::string(kSite);
  hs.OIDC = wirlet::OpenIDConnect{.ClientID = "tunnel-client",
                                  .ClientSecret = "tunnel-secret",
                                  .RedirectURL = "http://site.test/oidc/callback",
                                  .ProviderURL = providerUrl};
  return hs;
}

OpenIDAuthOptions testOptions() {
  OpenIDAuthOptions o;
  o.client.proxy = "";
  return o;
}

// Runs `body` with the gate in front of a recorder, its provider the fake.
template <class F>
void withGate(F body) {
  // The lambda captures nothing and takes `body` as a parameter, because parameters are kept in
  // the coroutine's frame while captures stay in the lambda object, which may be gone when the
  // coroutine resumes.
  testing::runLoop([](F body) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Env env;
    // The provider has to be up before the gate is made: its address goes into the rule, and
    // NewOpenIDAuth asks it for its settings.
    env.op = FakeOidcProvider::start(ex);
    auto gate = co_await NewOpenIDAuth(ruleFor(env.op->url()), testOptions());
    // The ASSERT macros of gtest use a plain return, which a coroutine may not contain, hence the
    // CO_ form. It guards the dereference that follows.
    CO_ASSERT_TRUE(gate.has_value());
    env.gate = *gate;
    auto chain = std::make_shared<Chain>();
    // The gate must come before the recorder: the recorder then sees just the requests the gate
    // let through, with their headers as the gate left them.
    chain->Add(env.gate);
    env.recorder = std::make_shared<RecordingHandler>();
    chain->Add(env.recorder);
    auto server = RelayTestServer::start(ex, chain);
    CO_ASSERT_TRUE(server.has_value());
    env.server = *server;
    co_await body(env);
    env.server->stop();
    env.op->stop();
  }(std::move(body)));
}

// Plays a whole sign-in, tries its callback a second time, then uses the token cookie for a page,
// and at last repeats the sign-in as if over HTTPS.
TEST(OpenIDAuth, CodeFlowReturnsToThePathAndTellsTheUpstreamWhoSignedIn) {
  withGate([](Env& env) -> Task<void> {
    auto login = co_await env.login("/reports?x=1");
    EXPECT_EQ(login.reply.status, 302) << login.reply.raw;
    // This also pins the order of the first two parameters, client_id and then nonce.
    EXPECT_TRUE(login.reply.location().starts_with(env.op->url() + "/authorize?client_id=tunnel-client&nonce="))
        << login.reply.location();
    const auto& p = login.params;
    EXPECT_EQ(p.get("response_type"), "code");
    EXPECT_EQ(p.get("scope"), "openid profile email");
    EXPECT_EQ(p.get("redirect_uri"), "http://site.test/oidc/callback");
    EXPECT_EQ(p.get("state").size(), 43u);
    EXPECT_EQ(p.get("nonce").size(), 43u);
    // They guard different things: the state ties the callback to the browser's session, the nonce
    // ties the ID token to this sign-in. One value used for both would tie them to each other.
    EXPECT_NE(p.get("state"), p.get("nonce"));
    CO_ASSERT_TRUE(!login.session.empty());

    // Has to stand between the two requests: the nonce is known only after the login, and the gate
    // fetches the ID token while it handles the callback.
    env.op->idClaims = env.claimsFor(login);
    auto back = co_await env.callback(login);
    EXPECT_EQ(back.status, 302) << back.raw;
    EXPECT_EQ(back.location(), "/reports?x=1");
    // The sign-in comes with a new web session ID.
    auto session = back.setCookie(vemo::webapp::CookieName());
    CO_ASSERT_TRUE(session.has_value());
    // login.session holds the whole "NAME=ID" pair, so the new cookie is put into the same form
    // before the two are compared.
    EXPECT_NE(session->name + "=" + session->value, login.session);
    auto cookie = back.setCookie(kOIDCTokenCookie);
    CO_ASSERT_TRUE(cookie.has_value());
    EXPECT_EQ(cookie->path, "/");
    EXPECT_TRUE(cookie->httpOnly);
    EXPECT_FALSE(cookie->secure) << "plain HTTP: a Secure cookie would never come back";
    EXPECT_EQ(cookie->sameSite, http::SameSite::lax);
    EXPECT_EQ(cookie->maxAge, 86400);
    CO_ASSERT_TRUE(cookie->expires.has_value());
    // Expires has whole seconds, so the current time is floored to match. It is read after the
    // cookie was made, so the gap cannot exceed 24 h, which is the 86400 s of Max-Age; the lower
    // bound leaves a minute for a slow run.
    auto ahead = *cookie->expires - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_GT(ahead, 24h - 1min);
    EXPECT_LE(ahead, 24h);
    // The size is checked before the first entry is read. The redirect_uri below must be the one
    // from the authorization request, because OAuth has the provider compare the two.
    CO_ASSERT_TRUE(env.op->tokenRequests.size() == 1u);
    EXPECT_EQ(env.op->tokenRequests[0].form.get("code"), "c1");
    EXPECT_EQ(env.op->tokenRequests[0].form.get("redirect_uri"), "http://site.test/oidc/callback");

    // The state is used up with its callback.
    auto again = co_await env.callback(login);
    // The code and claims are still good, so the refusal can only come from the state or its
    // session.
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "Invalid state parameter.\n");

    auto page = co_await env.get("/reports?x=1", fmt::format("Cookie: {}={}\r\nX-Forwarded-User: mallory\r\n"
                                                              "X-Forwarded-Email: mallory@evil.test\r\n",
                                                              kOIDCTokenCookie, cookie->value));
    EXPECT_EQ(page.status, 200) << page.raw;
    // One request in all: the login, the callback and its repetition were answered by the gate and
    // never reached the handler behind it.
    CO_ASSERT_TRUE(env.recorder->requests.size() == 1u);
    const auto& h = env.recorder->requests[0].header;
    // values() gives every field of that name, so the check fails if the gate adds its own header
    // and leaves the visitor's "mallory" beside it.
    EXPECT_EQ(h.values("X-Forwarded-User").strings(), std::vector<std::string>{"Alice"});
    EXPECT_EQ(h.values("X-Forwarded-Email").strings(), std::vector<std::string>{"alice@site.test"});
    EXPECT_EQ(env.recorder->requests[0].requestUri, "/reports?x=1");

    // Behind a TLS-terminating proxy the cookie is Secure.
    login = co_await env.login("/", "X-Forwarded-Proto: https\r\n");
    env.op->idClaims = env.claimsFor(login);
    // The header has to go with the callback as well, since it is the callback's reply that sets
    // the cookie.
    back = co_await env.callback(login, "code=c2&state=" + login.params.get("state"), "X-Forwarded-Proto: https\r\n");
    EXPECT_EQ(back.location(), "/");
    cookie = back.setCookie(kOIDCTokenCookie);
    CO_ASSERT_TRUE(cookie.has_value());
    EXPECT_TRUE(cookie->secure);
  });
}

TEST(OpenIDAuth, CallbackFailuresAnswerWithoutACookie) {
  struct Case {
    std::string name;
    // Runs after the login and before the callback, as most of these need the nonce or change what
    // the provider will answer.
    std::function<void(Env&, const Login&)> setup;
    std::function<std::string(const Login&)> query;  // empty: the good one
    int status;
    std::string body;
  };
  // Used where the query is at fault, so that the token cannot be the reason for the failure.
  auto goodToken = [](Env& env, const Login& l) { env.op->idClaims = env.claimsFor(l); };
  // The replies tell the stages apart: 400 for a bad query, 401 "Invalid token." for an ID token
  // that fails verification, 401 "Unauthorized" for a verified one whose claims cannot be read,
  // and 500 when the provider's token reply is of no use.
  const std::vector<Case> cases = {
      {"missing code", goodToken, [](const Login& l) { return "state=" + l.params.get("state"); }, 400,
       "Missing authorization code.\n"},
      {"another nonce",
       [](Env& env, const Login&) { env.op->idClaims = env.op->claims(R"("nonce":"someone-elses")"); }, {}, 401,
       "Invalid token.\n"},
      {"no nonce", [](Env& env, const Login&) { env.op->idClaims = env.op->claims(); }, {}, 401, "Invalid token.\n"},
      {"foreign audience",
       [](Env& env, const Login& l) {
         // The audience in the claims follows clientId, so it is changed just while they are
         // built. It is put back at once because all cases share this provider.
         env.op->clientId = "other-client";
         env.op->idClaims = env.claimsFor(l);
         env.op->clientId = "tunnel-client";
       },
       {}, 401, "Invalid token.\n"},
      {"expired",
       [](Env& env, const Login& l) {
         // Issuer, audience and nonce are right and only the expiry lies 60 seconds back, so
         // nothing else can cause the refusal.
         auto now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
         env.op->idClaims = fmt::format(R"({{"iss":"{}","aud":"tunnel-client","exp":{},"nonce":"{}"}})",
                                        env.op->url(), now - 60, l.params.get("nonce"));
       },
       {}, 401, "Invalid token.\n"},
      {"claim of the wrong type",
       [](Env& env, const Login& l) { env.op->idClaims = env.claimsFor(l, R"("email":["a@site.test"])"); }, {},
       401, "Unauthorized\n"},
      {"failed exchange",
       [](Env& env, const Login&) { env.op->tokenReply = {{500, R"({"error":"server_error"})"}}; }, {}, 500,
       "Failed to exchange token.\n"},
      {"reply without an ID token", [](Env& env, const Login&) { env.op->idClaims.clear(); }, {}, 500,
       "Missing ID token in response\n"},
      {"ID token that is not text",
       [](Env& env, const Login&) {
         // Well-formed JSON with status 200, but the ID token is a number; it is answered like a
         // missing one.
         env.op->tokenReply = {{200, R"({"access_token":"a","token_type":"Bearer","id_token":7})"}};
       },
       {}, 500, "Missing ID token in response\n"},
  };
  withGate([&](Env& env) -> Task<void> {
    for (const auto& c : cases) {
      // Each case signs in afresh, so that it has an unused state and a nonce of its own.
      auto login = co_await env.login("/");
      // A canned reply from an earlier case would otherwise answer this one too. It must be
      // cleared before setup, which may put in a new one.
      env.op->tokenReply.reset();
      c.setup(env, login);
      // An empty std::function tests false, which selects the good query.
      std::string query = c.query ? c.query(login) : "code=c1&state=" + login.params.get("state");
      auto reply = co_await env.callback(login, query);
      EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.raw;
      EXPECT_EQ(reply.body, c.body) << c.name;
      EXPECT_FALSE(reply.setCookie(kOIDCTokenCookie).has_value()) << c.name;
    }
  });
}

TEST(OpenIDAuth, AMismatchedStateKeepsTheSignInThatCanStillComplete) {
  withGate([](Env& env) -> Task<void> {
    auto first = co_await env.login("/first");
    // The first session's cookie goes along, so both sign-ins share one web session and the second
    // state replaces the first.
    auto second = co_await env.login("/second", "Cookie: " + first.session + "\r\n");
    EXPECT_TRUE(second.session.empty()) << "the same web session";
    // No cookie was set, so the session has to be copied by hand for callback() to send it.
    second.session = first.session;
    // Only the newest sign-in of a browser can complete.
    auto stale = co_await env.callback(first);
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, "Invalid state parameter.\n");
    auto forged = co_await env.callback(second, "code=c&state=forged");
    EXPECT_EQ(forged.status, 400);
    // This session does hold a state, so the empty one in the query is a mismatch and must not
    // pass as "nothing to compare".
    auto fresh = co_await env.login("/fresh");  // a browser without the session
    auto none = co_await env.callback(fresh, "code=c&state=");
    EXPECT_EQ(none.status, 400);
    // The state is checked before the code is exchanged, so none of the refused callbacks got as
    // far as the provider.
    EXPECT_TRUE(env.op->tokenRequests.empty());

    env.op->idClaims = env.claimsFor(second);
    // The stale and the forged callback used this same session, and its stored state is still
    // there: only a matching callback uses it up.
    auto ok = co_await env.callback(second);
    EXPECT_EQ(ok.status, 302) << ok.raw;
    EXPECT_EQ(ok.location(), "/second");
    EXPECT_TRUE(ok.setCookie(kOIDCTokenCookie).has_value());
  });
}

TEST(OpenIDAuth, ReturnToFromTheLoginPathStaysOnTheSite) {
  withGate([](Env& env) -> Task<void> {
    for (auto [returnTo, want] : {std::pair{"https%3A%2F%2Fevil.com%2Fx", "/"}, std::pair{"%2F%2Fevil.com", "/"},
                                  std::pair{"%2Fa%3Fb%3D1", "/a?b=1"}}) {
      // The values are percent-encoded so that each stays one parameter. "%2Fa%3Fb%3D1" decodes to
      // "/a?b=1", whose own query then belongs to the return address and not to the login request.
      auto login = co_await env.login(std::string("/oidc/login?return_to=") + returnTo);
      EXPECT_EQ(login.reply.status, 302);
      env.op->idClaims = env.claimsFor(login);
      auto back = co_await env.callback(login);
      EXPECT_EQ(back.location(), want) << returnTo;
    }
  });
}

TEST(OpenIDAuth, TokenCookieIsCheckedOnEveryRequest) {
  withGate([](Env& env) -> Task<void> {
    auto cookie = [](const std::string& token) { return fmt::format("Cookie: {}={}\r\n", kOIDCTokenCookie, token); };
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Tokens that do not verify send the visitor to the provider again.
    const std::string refused[] = {
        "not-a-token",
        env.op->sign(fmt::format(R"({{"iss":"{}","aud":"tunnel-client","exp":{}}})", env.op->url(), now - 1)),
        env.op->sign(fmt::format(R"({{"iss":"https://other.test","aud":"tunnel-client","exp":{}}})", now + 60)),
    };
    // The last two tokens carry the provider's signature: one expired a second ago, the other is
    // still valid for a minute but names another issuer. Each has one thing wrong, so each check
    // has to work by itself.
    for (const auto& token : refused) {
      auto r = co_await env.get("/page?q=2", cookie(token));
      EXPECT_EQ(r.status, 302) << token;
      EXPECT_TRUE(r.location().starts_with(env.op->url() + "/authorize?")) << r.location();
    }
    EXPECT_TRUE(env.recorder->requests.empty());

    struct Case {
      std::string claims;
      // nullopt means that the header must be absent, which is not the same as empty.
      std::optional<std::string> user, email;
    };
    // An empty claim counts as missing: with name and preferred_username both "", the user becomes
    // the e-mail address. The last row has no identity at all and is still let through, but
    // without either header.
    const std::vector<Case> cases = {
        {R"("preferred_username":"alice","email":"alice@site.test")", "alice", "alice@site.test"},
        {R"("name":"","preferred_username":"","email":"alice@site.test")", "alice@site.test", "alice@site.test"},
        {R"("preferred_username":"alice")", "alice", std::nullopt},  // the forged e-mail is gone too
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      // Cleared per case, so that the count of one holds and requests[0] is the request just sent.
      env.recorder->requests.clear();
      auto r = co_await env.get("/", cookie(env.op->sign(env.op->claims(c.claims))) +
                                         "X-Forwarded-User: mallory\r\nX-Forwarded-Email: mallory@evil.test\r\n");
      EXPECT_EQ(r.status, 200) << c.claims << "\n" << r.raw;
      CO_ASSERT_TRUE(env.recorder->requests.size() == 1u);
      const auto& h = env.recorder->requests[0].header;
      // has() is asked first so that an absent header compares as nullopt and not as an empty
      // string.
      EXPECT_EQ(h.has("X-Forwarded-User") ? std::optional<std::string>(h.get("X-Forwarded-User")) : std::nullopt,
                c.user)
          << c.claims;
      EXPECT_EQ(h.has("X-Forwarded-Email") ? std::optional<std::string>(h.get("X-Forwarded-Email")) : std::nullopt,
                c.email)
          << c.claims;
    }

    auto wrongType = co_await env.get("/", cookie(env.op->sign(env.op->claims(R"("name":{"first":"A"})"))));
    // A verified token whose claims cannot be read is answered 401, unlike the refused tokens
    // above, which start a new sign-in.
    EXPECT_EQ(wrongType.status, 401);
    EXPECT_EQ(wrongType.body, "Unauthorized\n");
  });
}

TEST(OpenIDAuth, LogoutClearsTheCookieAndTheSignInInProgress) {
  withGate([](Env& env) -> Task<void> {
    auto login = co_await env.login("/");
    auto out = co_await env.get("/logout", "Cookie: " + login.session + "\r\n");
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.location(), "/");
    auto cookie = out.setCookie(kOIDCTokenCookie);
    CO_ASSERT_TRUE(cookie.has_value());
    EXPECT_EQ(cookie->value, "");
    // A browser finds the cookie to delete by name, domain and path, so the path must be the one
    // the sign-in used.
    EXPECT_EQ(cookie->path, "/");
    EXPECT_LT(cookie->maxAge, 0);
    EXPECT_TRUE(cookie->httpOnly);
    EXPECT_EQ(cookie->sameSite, http::SameSite::lax);
    // The parsed maxAge is negative where the header itself says Max-Age=0, so the raw text is
    // checked as well.
    EXPECT_NE(out.header.get("Set-Cookie").find("Max-Age=0"), std::string::npos);

    // With good claims in place, only the missing state can make the callback fail.
    env.op->idClaims = env.claimsFor(login);
    auto late = co_await env.callback(login);
    EXPECT_EQ(late.status, 400) << "the state went with the logout";
  });
}

TEST(OpenIDAuth, AHostWithoutWebSessionsFailsOnTheGatesOwnPaths) {
  withGate([](Env& env) -> Task<void> {
    // "/page" is not one of the gate's own paths, but without a token it needs a sign-in, and that
    // needs a web session to keep the state in.
    for (auto path : {"/oidc/login", "/oidc/callback?code=c&state=s", "/logout", "/page"}) {
      auto r = co_await env.get(path, "", "other.test");
      EXPECT_EQ(r.status, 500) << path << "\n" << r.raw;
      EXPECT_FALSE(r.setCookie(vemo::webapp::CookieName()).has_value());
    }
    // A good token needs no session.
    auto r = co_await env.get("/page", fmt::format("Cookie: {}={}\r\n", kOIDCTokenCookie,
                                                    env.op->sign(env.op->claims(R"("name":"Alice")"))),
                              "other.test");
    EXPECT_EQ(r.status, 200);
  });
}

// ---------------------------------------------------------------- construction

TEST(OpenIDAuth, NewOpenIDAuthFailsWithoutSettingsOrAProviderThatAnswersRightly) {
  testing::runLoop([]() -> Task<void> {
    // A rule without OIDC settings. They are checked before the web-session domain is set up, so
    // "bare.test" must not exist afterwards.
    wirlet::HttpServiceRule bare;
    bare.Domain = "bare.test";
    auto none = co_await NewOpenIDAuth(bare, testOptions());
    CO_ASSERT_TRUE(!none.has_value());
    EXPECT_EQ(none.error().message(), "invalid (nil) OIDC settings");
    EXPECT_FALSE(vemo::webapp::DomainExists("bare.test"));

    auto op = FakeOidcProvider::start(co_await boost::asio::this_coro::executor);
    // The provider still answers at url() but now names another issuer than the address it was
    // asked at, which discovery must refuse.
    op->issuer = op->url() + "/tenant";
    auto rule = ruleFor(op->url());
    // A domain of its own, so that the DomainExists check below cannot be met by the "site.test"
    // of other gates. The domain is set up before discovery and remains when that fails.
    rule.Domain = "mismatch.test";
    auto mismatch = co_await NewOpenIDAuth(rule, testOptions());
    CO_ASSERT_TRUE(!mismatch.has_value());
    EXPECT_NE(mismatch.error().message().find("oidc: issuer did not match"), std::string::npos);
    EXPECT_TRUE(vemo::webapp::DomainExists("mismatch.test"));
    op->stop();

    // This context is never run, so nothing on it can answer; the gate's own requests run on the
    // test's loop.
    boost::asio::io_context ctx;
    testing::SilentListener silent(ctx);
    auto options = testOptions();
    // Shortened so that the test ends soon. The error has to report itself as a timeout, which
    // sets it apart from a refused connection.
    options.discoveryTimeout = 300ms;
    auto quiet = co_await NewOpenIDAuth(ruleFor("http://" + silent.address), options);
    CO_ASSERT_TRUE(!quiet.has_value());
    EXPECT_TRUE(quiet.error().timeout()) << quiet.error().message();
  }());
}

TEST(OpenIDAuth, LoginAndCallbackPathsComeFromTheSettings) {
  testing::runLoop([]() -> Task<void> {
    auto op = FakeOidcProvider::start(co_await boost::asio::this_coro::executor);
    struct Case {
      std::string login, callback, redirect;
      std::string wantLogin, wantCallback;
    };
    // The callback path comes from CallbackURL, else from the path of RedirectURL, else from the
    // default. In the last row both are set and "/back" wins over "/auth/cb"; in the second only
    // RedirectURL is, which gives "/auth/cb".
    const std::vector<Case> cases = {
        {"", "", "", "/oidc/login", "/oidc/callback"},
        {"sso/start", "", "https://site.test/auth/cb", "/sso/start", "/auth/cb"},
        {" /in ", "https://site.test/back", "https://site.test/auth/cb", "/in", "/back"},
    };
    for (const auto& c : cases) {
      auto rule = ruleFor(op->url());
      rule.OIDC->LoginURL = c.login;
      rule.OIDC->CallbackURL = c.callback;
      rule.OIDC->RedirectURL = c.redirect;
      auto gate = co_await NewOpenIDAuth(rule, testOptions());
      // All cases use the same domain, so making a gate for a domain that already exists must
      // succeed too.
      CO_ASSERT_TRUE(gate.has_value());
      EXPECT_EQ((*gate)->loginPath(), c.wantLogin) << c.login;
      EXPECT_EQ((*gate)->callbackPath(), c.wantCallback) << c.callback << " " << c.redirect;
      EXPECT_EQ((*gate)->Name(), "openid-auth");
    }
    op->stop();
  }());
}

}  // namespace
}  // namespace qrytide::relay
