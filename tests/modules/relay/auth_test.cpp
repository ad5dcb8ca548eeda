/*
 * Tests the relay's sign-in gates, from whole HTTP requests down to their helpers. A gate sits in
 * a Chain before a RecordingHandler that answers "recorded", so that word in a reply means the
 * request got through. A Visitor sends requests for one host and keeps the session cookie, so a
 * test uses a new or a reused Visitor to act as another or the same browser. The throttle tests
 * run on a FakeClock that moves when advanced, which makes delays and lifetimes exact. The last
 * tests check the page text and the URL filter directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "gate_support.h"
#include "modules/relay/gates.h"
#include "modules/relay/totp.h"
#include "modules/trace/trace.h"
#include "platform/base64.h"
#include "support/async.h"
#include "support/temp_dir.h"
#include "vemo/password/password.h"

namespace qrytide::relay {
namespace {

using gatetest::contains;
using gatetest::Reply;
using gatetest::Visitor;
using testing::RecordingHandler;
using testing::RelayTestServer;

std::string hashOf(std::string_view secret) {
  return vemo::password::Hash(secret, vemo::password::kRuleIterations).value().text;
}
// For tests that check many attempts: the iterations do not matter there.
std::string quickHashOf(std::string_view secret) { return vemo::password::Hash(secret, 1000).value().text; }

std::string basicHeader(std::string_view pair) {
  // The line brings its own CRLF, so it can be passed to send as a complete header line.
  return "Authorization: Basic " + platform::base64Encode(pair) + "\r\n";
}

// An empty password or basic string leaves that kind of sign-in out of the rule.
HttpRule makeRule(std::string domain, std::string password, std::string basic,
                  std::optional<wirlet::AuthPageOptions> opts = std::nullopt) {
  auto r = std::make_shared<wirlet::HttpServiceRule>();
  r->Domain = std::move(domain);
  r->Password = std::move(password);
  r->BasicHTTPAuth = std::move(basic);
  r->AuthPageOpts = std::move(opts);
  return r;
}

// One test server per rule, each chain the rule's AuthRedirect and a recorder.
struct Site {
  std::shared_ptr<RecordingHandler> recorder = std::make_shared<RecordingHandler>();
  std::shared_ptr<RelayTestServer> server;
};

template <class F>
void withSites(const std::vector<HttpRule>& rules, F body) {
  // Rules and body are parameters, not captures: parameters are kept in the coroutine frame, while
  // captures would live in this temporary lambda and could be gone after the first suspension.
  testing::runLoop([](std::vector<HttpRule> rules, F body) -> Task<void> {
    std::map<std::string, Site> sites;
    for (const auto& rule : rules) {
      Site site;
      auto chain = std::make_shared<Chain>();
      chain->Add(NewAuthRedirect(rule));
      chain->Add(site.recorder);
      auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain);
      CO_ASSERT_TRUE(server.has_value());
      site.server = *server;
      sites[rule->Domain] = std::move(site);
    }
    co_await body(sites);
    for (auto& [_, site] : sites) site.server->stop();
  }(rules, std::move(body)));
}

constexpr std::string_view kForm = "action=\"/auth\"";

TEST(RelayAuthRedirect, PasswordAndBasicAuthentication) {
  testing::TempDir dir;
  ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
  const std::string pw = hashOf("s3cret");
  const std::vector<HttpRule> rules = {
      makeRule("pw.test", pw, ""),
      makeRule("basic.test", "", hashOf("alice:wonder")),
      makeRule("both.test", pw, hashOf("alice:wonder")),
      makeRule("broken.test", "pbkdf2:sha224:1000$saltsalt", ""),
  };
  struct Case {
    std::string site;  // the rule whose server gets the request
    std::string host;
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    std::string expect;  // in the body, or "Location: x" / "WWW-Authenticate: x"
    std::string log;     // a line trace.log must hold afterwards
  };
  const std::string right = basicHeader("alice:wonder");
  const std::string challenge = "Www-Authenticate: Basic realm=\"both.test\" , charset=\"UTF-8\"";
  // site and host differ only in the last two rows, where the server gets a Host its rule does not
  // know. Of the two malformed basic headers, one carries text that is not base64 and the other
  // lacks the space after the scheme; both end in the 401 that a request without credentials gets.
  const Case cases[] = {
      {"pw.test", "pw.test", "GET", "/", "", "", 200, std::string(kForm), ""},
      {"pw.test", "pw.test", "GET", "/auth", "", "", 200, std::string(kForm), ""},
      {"pw.test", "pw.test", "POST", "/auth", "", "password=wrong", 200, std::string(kForm),
       "[WARN] failed authorization for domain 'pw.test'"},
      {"pw.test", "pw.test", "POST", "/AUTH", "", "password=s3cret", 302, "Location: /",
       "[INFO] [auth-redirect] 127.0.0.1:"},
      // Basic credentials on a rule without basic authentication: tested,
      // failed, logged, and then the request is one without credentials.
      {"pw.test", "pw.test", "GET", "/", right, "", 200, std::string(kForm),
       "[WARN] failed HTTP basic-auth for domain 'pw.test'"},
      {"pw.test", "pw.test", "POST", "/auth", right, "password=s3cret", 302, "Location: /", ""},
      {"pw.test", "pw.test", "GET", "/", "Authorization: Bearer abc.def\r\n", "", 200, std::string(kForm), ""},
      // A rule with both: the challenge, never the form.
      {"both.test", "both.test", "GET", "/", "", "", 401, challenge, ""},
      {"both.test", "both.test", "POST", "/auth", "", "password=s3cret", 401, challenge, ""},
      {"both.test", "both.test", "GET", "/", right, "", 200, "recorded", ""},
      {"basic.test", "basic.test", "GET", "/x", right, "", 200, "recorded", ""},
      {"basic.test", "basic.test", "GET", "/", basicHeader("alice:wrong"), "", 401, "",
       "[WARN] failed HTTP basic-auth for domain 'basic.test'"},
      {"basic.test", "basic.test", "GET", "/", "Authorization: Basic !!notbase64\r\n", "", 401, "", ""},
      {"basic.test", "basic.test", "GET", "/", "Authorization: basicYWxpY2U6d29uZGVy\r\n", "", 401, "", ""},
      // A malformed stored hash accepts nothing.
      {"broken.test", "broken.test", "POST", "/auth", "", "password=saltsalt", 200, std::string(kForm),
       "[WARN] failed authorization for domain 'broken.test'"},
      // No web session for an unregistered Host: 500, unless basic credentials decide.
      {"pw.test", "nobody.test", "GET", "/", "", "", 500, "", ""},
      {"basic.test", "nobody.test", "GET", "/", right, "", 200, "recorded", ""},
  };
  withSites(rules, [&](std::map<std::string, Site>& sites) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.site + " " + c.host + " " + c.method + " " + c.target + " " + c.headers);
      // A new Visitor for each row starts without a cookie, so a sign-in in one row cannot open a
      // later one.
      Visitor v{*sites.at(c.site).server, c.host};
      Reply reply = co_await v.send(c.method, c.target, c.headers, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.raw;
      if (c.expect.starts_with("Location: ") || c.expect.starts_with("Www-Authenticate: ")) {
        // The CRLF on both sides makes this a whole-line match: "Location: /" does not accept
        // "Location: /auth".
        EXPECT_TRUE(contains(reply.raw, "\r\n" + c.expect + "\r\n")) << reply.raw;
      } else if (!c.expect.empty()) {
        EXPECT_TRUE(contains(reply.body, c.expect)) << reply.raw;
      }
      if (c.status == 401) EXPECT_EQ(reply.body, "") << reply.raw;
      if (c.status != 200 || c.expect != "recorded") EXPECT_FALSE(contains(reply.body, "recorded"));
      // trace.log grows over all rows and is read whole, so a new row needs a log text that no
      // earlier row writes.
      if (!c.log.empty()) EXPECT_TRUE(contains(testing::readFile(dir.file("trace.log")), c.log));
    }
  });
  auto log = testing::readFile(dir.file("trace.log"));
  EXPECT_TRUE(contains(log, ": authentication success\n")) << log;
  EXPECT_TRUE(contains(log, "[WARN] [auth-redirect] 127.0.0.1:")) << log;
  EXPECT_TRUE(contains(log, ": authentication failed\n")) << log;
  EXPECT_FALSE(contains(log, "s3cret")) << log;
}

TEST(RelayAuthRedirect, AFormSignInLastsForTheBrowserAndABasicHeaderStillDecidesAlone) {
  const std::vector<HttpRule> rules = {makeRule("session.test", hashOf("s3cret"), "")};
  withSites(rules, [&](std::map<std::string, Site>& sites) -> Task<void> {
    Visitor browser{*sites.at("session.test").server, "session.test"};
    Reply first = co_await browser.send("GET", "/private");
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(browser.cookie.empty()) << first.raw;
    Reply signIn = co_await browser.send("POST", "/AUTH", "", "password=s3cret");
    EXPECT_EQ(signIn.status, 302) << signIn.raw;
    Reply later = co_await browser.send("GET", "/private?x=1");
    EXPECT_EQ(later.body, "recorded") << later.raw;
    // A Bearer header is not judged by the gate, so the session decides and the request passes.
    Reply bearer = co_await browser.send("GET", "/api", "Authorization: Bearer token\r\n");
    EXPECT_EQ(bearer.body, "recorded") << bearer.raw;
    // A basic header for some other purpose is judged alone: it fails here.
    Reply basic = co_await browser.send("GET", "/private", basicHeader("someone:else"));
    // The rule has no basic authentication, so the answer to the failed header is the form with
    // status 200 rather than a 401, although the session is signed in.
    EXPECT_EQ(basic.status, 200);
    EXPECT_TRUE(contains(basic.body, kForm)) << basic.raw;
    // Another browser is not signed in.
    Visitor other{*sites.at("session.test").server, "session.test"};
    EXPECT_TRUE(contains((co_await other.send("GET", "/private")).body, kForm));
  });
}

TEST(RelayAuthRedirect, SigningInIssuesANewSessionAndThePlantedOneStaysOut) {
  const std::vector<HttpRule> rules = {makeRule("fix.test", hashOf("s3cret"), "")};
  withSites(rules, [&](std::map<std::string, Site>& sites) -> Task<void> {
    Visitor attacker{*sites.at("fix.test").server, "fix.test"};
    (void)co_await attacker.send("GET", "/");
    // Without a cookie here the comparison of the two cookies below would prove nothing.
    CO_ASSERT_TRUE(!attacker.cookie.empty());
    // The victim signs in with the session ID the attacker planted.
    Visitor victim = attacker;
    // victim starts as a copy and so sends the same session ID. The sign-in must move it to a new
    // ID and leave the old one unsigned; if the old ID were marked instead, the Visitor it was
    // copied from would be signed in too.
    Reply signIn = co_await victim.send("POST", "/auth", "", "password=s3cret");
    EXPECT_EQ(signIn.status, 302) << signIn.raw;
    EXPECT_NE(victim.cookie, attacker.cookie) << signIn.raw;
    EXPECT_EQ((co_await victim.send("GET", "/private")).body, "recorded");
    EXPECT_TRUE(contains((co_await attacker.send("GET", "/private")).body, kForm));
  });
}

TEST(RelayGateThrottle, DelaysDoubleFromThirtySecondsToFifteenMinutes) {
  platform::FakeClock clock;
  Throttle t(clock);
  // Runs kFreeAttempts - 1 times: these failures bring no delay, and the next one, the first in
  // the loop below, brings 30 seconds.
  for (int i = 1; i < kFreeAttempts; ++i) {
    t.failed();
    EXPECT_EQ(t.refusedFor(), platform::Clock::duration::zero()) << i;
  }
  using std::chrono::seconds;
  // Each delay doubles the one before until the cap: 480 seconds would become 960 and is held at
  // 900, as is the one after.
  const seconds delays[] = {seconds(30), seconds(60), seconds(120), seconds(240), seconds(480), seconds(900),
                            seconds(900)};
  for (auto d : delays) {
    t.failed();
    EXPECT_EQ(t.refusedFor(), d);
    EXPECT_EQ(retryAfter(t.refusedFor()), std::to_string(d.count()));
    // The refusal ends exactly at the deadline: one second is left just before it, zero on it.
    // Waiting out a delay does not clear the count, so the next failure takes the next step of the
    // table.
    clock.advance(d - seconds(1));
    EXPECT_EQ(t.refusedFor(), seconds(1));
    clock.advance(seconds(1));
    EXPECT_EQ(t.refusedFor(), platform::Clock::duration::zero());
  }
  t.succeeded();
  // After a success the count starts again, so kFreeAttempts - 1 failures are free once more; a
  // kept count would bring 900 seconds at the first.
  for (int i = 1; i < kFreeAttempts; ++i) t.failed();
  EXPECT_EQ(t.refusedFor(), platform::Clock::duration::zero());
  // Waits are rounded up to whole seconds, so the notice does not name a time at which the gate is
  // still closed: 1500 ms gives 2, and 1 ms gives 1 rather than 0. At 1 the noun is singular.
  const struct {
    std::chrono::milliseconds wait;
    std::string text;
  } notices[] = {{std::chrono::milliseconds(29500), "Too many failed attempts: try again in 30 seconds."},
                 {std::chrono::milliseconds(1500), "Too many failed attempts: try again in 2 seconds."},
                 {std::chrono::milliseconds(1000), "Too many failed attempts: try again in 1 second."},
                 {std::chrono::milliseconds(1), "Too many failed attempts: try again in 1 second."}};
  for (const auto& n : notices) EXPECT_EQ(refusalText(n.wait), n.text) << n.wait.count();
}

TEST(RelayGateThrottle, RememberedCredentialsAreShortLivedAndBounded) {
  platform::FakeClock clock;
  RememberedCredentials r(clock);
  r.add("Basic a");
  EXPECT_TRUE(r.contains("Basic a"));
  EXPECT_FALSE(r.contains("Basic b"));
  clock.advance(kRememberFor - std::chrono::seconds(1));
  // This lookup must not renew the entry. If it did, the entry would still be there a second
  // later; instead it expires kRememberFor after the add and no longer counts in size().
  EXPECT_TRUE(r.contains("Basic a"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(r.contains("Basic a"));
  EXPECT_EQ(r.size(), 0u);
  // The <= adds one entry more than fits, which pushes out the oldest, "Basic 0", and keeps the
  // rest.
  for (std::size_t i = 0; i <= kMaxRemembered; ++i) r.add("Basic " + std::to_string(i));
  EXPECT_EQ(r.size(), kMaxRemembered);
  EXPECT_FALSE(r.contains("Basic 0"));
  EXPECT_TRUE(r.contains("Basic 1"));
  EXPECT_TRUE(r.contains("Basic " + std::to_string(kMaxRemembered)));
}

// Every gate that checks a secret: a few wrong attempts are checked, then
// every attempt (a right one too) is refused until the delay has passed, and
// a right one afterwards opens the gate and forgets the count.
TEST(RelayGateThrottle, EachGateRefusesGuessesAfterAFewWrongAttempts) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + std::chrono::hours(7);
  const std::string code = totp::codeAt(secret, std::chrono::floor<std::chrono::seconds>(now));
  // Keeps the wrong code wrong even if the right one happens to be "000000".
  const std::string wrongCode = code == "000000" ? "111111" : "000000";
  struct Send {
    std::string method, target, headers, body;
  };
  struct Case {
    std::string name;
    // A factory rather than a gate, because each case needs its own FakeClock and a gate with no
    // failures counted yet.
    std::function<HandlerPtr(platform::Clock&)> gate;
    Send wrong, right;
    // A refused basic request keeps status 401, while the two forms answer 429; Retry-After marks
    // the refusal in all three.
    int wrongStatus, rightStatus, refusedStatus;
  };
  const Case cases[] = {
      {"password form",
       [](platform::Clock& c) { return NewAuthRedirect(makeRule("gate.test", quickHashOf("s3cret"), ""), c); },
       {"POST", "/auth", "", "password=guess"}, {"POST", "/auth", "", "password=s3cret"}, 200, 302, 429},
      {"basic",
       [](platform::Clock& c) { return NewAuthRedirect(makeRule("gate.test", "", quickHashOf("alice:wonder")), c); },
       {"GET", "/", basicHeader("alice:guess"), ""}, {"GET", "/", basicHeader("alice:wonder"), ""}, 401, 200, 401},
      {"passcode",
       [&](platform::Clock& c) {
         auto rule = std::make_shared<wirlet::HttpServiceRule>(*makeRule("gate.test", quickHashOf("s3cret"), ""));
         rule->Requires2FA = true;
         rule->OTP = secret;
         // Two time sources: now supplies the time for the passcode and stands still, while clock
         // drives the throttle. Advancing the FakeClock therefore does not make the right code
         // stale.
         return NewTwoFactorRedirect(rule, {.now = [&] { return now; }, .clock = &c});
       },
       {"POST", "/two-factor/otp", "", "otp=" + wrongCode}, {"POST", "/two-factor/otp", "", "otp=" + code}, 200, 302,
       429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeClock clock;
    auto chain = std::make_shared<Chain>();
    chain->Add(c.gate(clock));
    chain->Add(std::make_shared<RecordingHandler>());
    testing::withRelayServer(chain, [&](RelayTestServer& server) -> Task<void> {
      auto send = [&](const Send& q) -> Task<Reply> {
        // A new Visitor each time has no cookie, so the refusals below show that failures are
        // counted for the gate and not for a browser session.
        Visitor v{server, "gate.test"};
        co_return co_await v.send(q.method, q.target, q.headers, q.body);
      };
      auto expectRefused = [&](const Reply& reply, std::string_view wait) {
        EXPECT_EQ(reply.status, c.refusedStatus) << reply.raw;
        EXPECT_EQ(reply.header.get("Retry-After"), wait) << reply.raw;
        EXPECT_TRUE(contains(reply.body, fmt::format("Too many failed attempts: try again in {} {}.", wait,
                                                wait == "1" ? "second" : "seconds")))
            << reply.raw;
        EXPECT_FALSE(contains(reply.body, "recorded"));
      };
      for (int i = 0; i < kFreeAttempts; ++i) {
        Reply reply = co_await send(c.wrong);
        EXPECT_EQ(reply.status, c.wrongStatus) << i << reply.raw;
        EXPECT_EQ(reply.header.get("Retry-After"), "") << i;
      }
      expectRefused(co_await send(c.right), "30");
      clock.advance(std::chrono::seconds(29));
      // A refused attempt is not counted. If it were, the delay would grow here and the request
      // one second later would be refused instead of checked.
      expectRefused(co_await send(c.wrong), "1");
      clock.advance(std::chrono::seconds(1));
      // Checked, wrong, and the next delay is twice as long.
      EXPECT_EQ((co_await send(c.wrong)).status, c.wrongStatus);
      expectRefused(co_await send(c.right), "60");
      clock.advance(std::chrono::seconds(60));
      EXPECT_EQ((co_await send(c.right)).status, c.rightStatus);
      // Each of these is checked again, which needs the success to have cleared the count;
      // otherwise the next longer delay would follow the first of them.
      for (int i = 0; i < kFreeAttempts; ++i) EXPECT_EQ((co_await send(c.wrong)).status, c.wrongStatus) << i;
    });
  }
}

TEST(RelayAuthRedirect, BasicCredentialsAreRememberedAndCheckedOneAtATime) {
  platform::FakeClock clock;
  auto gate = NewAuthRedirect(makeRule("basic.test", "", quickHashOf("alice:wonder")), clock);
  auto chain = std::make_shared<Chain>();
  chain->Add(gate);
  chain->Add(std::make_shared<RecordingHandler>());
  testing::withRelayServer(chain, [&](RelayTestServer& server) -> Task<void> {
    // pair is taken by value because the burst below starts tasks from temporary strings; a
    // reference would dangle once the task suspends.
    auto send = [&](std::string pair) -> Task<Reply> {
      Visitor v{server, "basic.test"};
      co_return co_await v.send("GET", "/", basicHeader(pair));
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ((co_await send("alice:wonder")).body, "recorded");
    // Ten requests cost one derivation: the first is checked and remembered, the rest are found in
    // memory. After kRememberFor the entry has expired and a second derivation is needed.
    EXPECT_EQ(gate->derivations(), 1u);
    clock.advance(kRememberFor);
    EXPECT_EQ((co_await send("alice:wonder")).body, "recorded");
    EXPECT_EQ(gate->derivations(), 2u);

    // A burst of wrong credentials is checked one at a time: the throttle
    // closes the gate after the first few, and the rest cost nothing.
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::shared_ptr<testing::Started<Reply>>> burst;
    // All twenty start before any is awaited, each with a different password, so none can be
    // answered from memory.
    for (int i = 0; i < 20; ++i) burst.push_back(testing::startTask(ex, send("alice:guess" + std::to_string(i))));
    int refused = 0;
    for (auto& t : burst) {
      Reply reply = co_await t->wait();
      EXPECT_EQ(reply.status, 401);
      // Status is 401 for both a wrong and a refused attempt; Retry-After tells them apart.
      refused += !reply.header.get("Retry-After").empty();
    }
    // A refusal comes before the derivation, so the burst adds kFreeAttempts and not 20. The clock
    // stands still throughout, so the delay cannot run out midway.
    EXPECT_EQ(gate->derivations(), 2u + kFreeAttempts);
    EXPECT_EQ(refused, 20 - kFreeAttempts);
    // Credentials verified before the burst still pass.
    EXPECT_EQ((co_await send("alice:wonder")).body, "recorded");
  });
}

TEST(RelayAuthRedirect, PageValuesAreEscapedForTheirPlace) {
  const std::vector<HttpRule> rules = {
      makeRule("opts.test", hashOf("x"), "",
               wirlet::AuthPageOptions{"Members & <friends>", "javascript:alert(1)", "https://site.example/?a=1&b=\"2\""}),
      makeRule("plain.test", hashOf("x"), "", wirlet::AuthPageOptions{"", "", ""}),
      makeRule("logo.test", hashOf("x"), "", wirlet::AuthPageOptions{"", "https://cdn.example/logo.png", ""}),
  };
  withSites(rules, [&](std::map<std::string, Site>& sites) -> Task<void> {
    auto page = [&](std::string host) -> Task<Reply> {
      Visitor v{*sites.at(host).server, host};
      co_return co_await v.send("GET", "/");
    };
    Reply opts = co_await page("opts.test");
    EXPECT_EQ(opts.header.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(opts.body, ">Members &amp; &lt;friends&gt;</h3>")) << opts.body;
    // A URL whose scheme is not allowed is replaced by this marker, so the tag stays but its
    // target is gone.
    EXPECT_TRUE(contains(opts.body, "<img src=\"#ZgotmplZ\"")) << opts.body;
    // Two treatments meet here: the URL filter turns the quotes into %22, and attribute escaping
    // turns & into &amp;.
    EXPECT_TRUE(contains(opts.body, "<a href=\"https://site.example/?a=1&amp;b=%222%22\" target=\"_blank\"")) << opts.body;
    EXPECT_FALSE(contains(opts.body, "javascript"));

    Reply plain = co_await page("plain.test");
    // An empty title falls back to the rule's domain, and an empty image or link value leaves its
    // tag out.
    EXPECT_TRUE(contains(plain.body, ">plain.test</h3>")) << plain.body;
    EXPECT_FALSE(contains(plain.body, "<img")) << plain.body;

    Reply logo = co_await page("logo.test");
    EXPECT_TRUE(contains(logo.body, "<img src=\"https://cdn.example/logo.png\"")) << logo.body;
    EXPECT_FALSE(contains(logo.body, "target=\"_blank\"")) << logo.body;
  });
}

TEST(RelayGatePages, TextsFieldsAndTargets) {
  ASSERT_TRUE(parseGatePages());
  // T is the title that every page's frame shows. QUJD is the image data, which the setup page
  // places after its base64 prefix.
  const GateView view{"T", "", "", "QUJD"};
  const std::string frame[] = {
      "https://cdn.jsdelivr.net/npm/bulma@0.8.0/css/bulma.min.css",
      "family=Lato:400,400i,700,900|Montserrat:700",
      "<h3 class=\"title has-text-weight-bold\">T</h3>",
  };
  struct Case {
    GatePage page;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {GatePage::signIn,
       {"<title>Authenticate</title>", "This website is password protected.",
        "<form method=\"POST\" action=\"/auth\" enctype=\"application/x-www-form-urlencoded\">",
        "type=\"password\" name=\"password\" placeholder=\"Password\"", ">Authenticate</button>"}},
      {GatePage::passcode,
       {"<title>Authenticate</title>", "Input Two-Factor One-time Passcode",
        "<form method=\"POST\" action=\"/two-factor/otp\" accept-charset=\"UTF-8\">",
        "type=\"text\" name=\"otp\" placeholder=\"Use one-time passcode from Google Authenticator, etc...\"",
        ">Authenticate</button>"}},
      {GatePage::setup,
       {"<title>2-Factor Authentication</title>", "Setup Two-Factor Authentication",
        "<img src=\"data:image/png;base64,QUJD\"",
        "<form method=\"POST\" action=\"/two-factor/setup\" accept-charset=\"UTF-8\">",
        "type=\"text\" name=\"otp\" placeholder=\"Scan with Google Authenticator, etc... and input code\"",
        ">Setup Two-Factor</button>"}},
  };
  for (const auto& c : cases) {
    auto html = renderGatePage(c.page, view);
    for (const auto& part : frame) EXPECT_TRUE(contains(html, part)) << part << "\n" << html;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(html, part)) << part << "\n" << html;
    EXPECT_FALSE(contains(html, "{{")) << html;
  }
}

TEST(RelayGatePages, URLFilter) {
  // The scheme test ignores case, and a colon after a slash, as in "/images/a:b.png", does not
  // make a scheme. Accepted URLs keep their case, their & and existing escapes such as %41.
  // Spaces, quotes, parentheses and non-ASCII bytes are percent-encoded one byte at a time, so the
  // two bytes C3 A9 become %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.example/logo.png", "https://a.example/logo.png"},
      {"HTTP://a.example/x?q=1&r=2#f", "HTTP://a.example/x?q=1&r=2#f"},
      {"mailto:me@a.example", "mailto:me@a.example"},
      {"javascript:alert(1)", "#ZgotmplZ"},
      {"JavaScript:alert(1)", "#ZgotmplZ"},
      {"data:image/png;base64,AAAA", "#ZgotmplZ"},
      {"/images/a:b.png", "/images/a:b.png"},
      {"logo.png", "logo.png"},
      {"https://a.example/a b'(c)\"\xc3\xa9", "https://a.example/a%20b%27%28c%29%22%C3%A9"},
      {"https://a.example/%41", "https://a.example/%41"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(filterURL(in), want) << in;
}

}  // namespace
}  // namespace qrytide::relay
