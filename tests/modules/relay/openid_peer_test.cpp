// The gate against a real OpenID provider (npm oidc-provider, installed in
// the build tree from tests/peers): the code flow with a cookie-keeping HTTP
// client, and once in headless Chromium over plain HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "modules/relay/openid.h"
#include "platform/json.h"
#include "support/peer_process.h"
#include "support/relay_server.h"
#include "support/testdata.h"
#include "support/text.h"

namespace qrytide::relay {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;
using testing::RelayTestServer;

const std::string kPeers = qrytide::testing::testPeersDir();
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

using testing::contains;

// The provider on a free loopback port, issuer http://127.0.0.1:<port>. A
// start that does not answer discovery within 10 s is killed and made once
// more (a rare start of this provider hangs before it listens).
class ProviderPeer {
 public:
  // The provider is told its redirect URIs on the command line, so the site's port must be known
  // before this runs. Failure isn't thrown: callers check ready().
  explicit ProviderPeer(const std::string& redirectUris) {
    for (int attempt = 0; attempt < 2 && !ready_; ++attempt) {
      // Each attempt takes a new port, and the issuer is rebuilt with it, so issuer() matches the
      // process that is running.
      int port = testing::freePort();
      issuer_ = fmt::format("http://127.0.0.1:{}", port);
      proc_ = testing::PeerProcess({"node", kPeers + "/oidc_provider.mjs", std::to_string(port), redirectUris},
                                   dir_.path() + "/provider.log");
      // Short timeouts let a probe of a hung provider return, so that waitUntil can try again or
      // give up.
      http::Client probe({.connectTimeout = 1s, .timeout = 2s, .proxy = ""});
      ready_ = testing::waitUntil([&] {
        // Skips the HTTP request while nothing listens yet.
        if (!testing::tcpListening(port)) return false;
        auto r = probe.get(issuer_ + "/.well-known/openid-configuration");
        return r && r->status == 200;
      });
      // Ends the hung process before the next attempt replaces it, or before a ready_ of false is
      // left for the caller.
      if (!ready_) proc_.stop();
    }
  }
  bool ready() const { return ready_; }
  const std::string& issuer() const { return issuer_; }
  // Meant for failure messages: a log that can't be opened gives an empty string, not an error.
  std::string log() const {
    std::string out;
    if (FILE* f = std::fopen((dir_.path() + "/provider.log").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  // Declared before proc_ and so destroyed after it: the directory with the log outlives the
  // process writing there.
  testing::PeerDir dir_;
  testing::PeerProcess proc_;
  std::string issuer_;
  bool ready_ = false;
};

// A relay test server on a loop thread, the gate in front of a recorder.
struct GatedSite {
  // Declared first, so it is destroyed after the chain, recorder and server that are used on it.
  platform::Loop loop;
  std::shared_ptr<Chain> chain = std::make_shared<Chain>();
  std::shared_ptr<RecordingHandler> recorder = std::make_shared<RecordingHandler>();
  std::shared_ptr<RelayTestServer> server;

  GatedSite() {
    loop.start();
    // The site is passed as a parameter, which is copied into the coroutine's frame. A capture
    // would live in the temporary lambda instead and could be gone when the coroutine resumes.
    server = loop.run([](GatedSite* s) -> Task<std::shared_ptr<RelayTestServer>> {
      co_return RelayTestServer::start(s->loop.executor(), s->chain).value();
    }(this));
  }
  ~GatedSite() {
    // The server is stopped on the loop and before the loop itself; in the other order there would
    // be nothing left to run this task.
    loop.run([](GatedSite* s) -> Task<void> {
      s->server->stop();
      co_return;
    }(this));
    loop.stop();
  }
  std::string port() const { return server->address().substr(server->address().rfind(':') + 1); }

  // Builds the gate for `domain` with the provider and puts it in the chain.
  platform::Status addGate(const std::string& domain, const std::string& issuer) {
    wirlet::HttpServiceRule hs;
    hs.Domain = domain;
    // The RedirectURL must equal the one the provider was started with, which is why both tests
    // build it from the same host and port.
    hs.OIDC = wirlet::OpenIDConnect{.ClientID = "tunnel-client",
                                    .ClientSecret = "tunnel-secret",
                                    .RedirectURL = "http://" + domain + "/oidc/callback",
                                    .ProviderURL = issuer};
    OpenIDAuthOptions options;
    options.client.proxy = "";
    auto gate = loop.run(NewOpenIDAuth(hs, options));
    // Returns before the chain is touched, so a failed gate doesn't leave a bare recorder
    // answering.
    if (!gate) return platform::fail(gate.error());
    chain->Add(*gate);
    chain->Add(recorder);
    return platform::ok();
  }
  // The recorded requests, read on the loop.
  std::vector<testing::RecordedRequest> recorded() {
    // Returns a copy made on the loop thread, so the test doesn't read the vector while a handler
    // may be adding to it.
    return loop.run([](GatedSite* s) -> Task<std::vector<testing::RecordedRequest>> { co_return s->recorder->requests; }(this));
  }
};

// What the browser script reports.
struct Seen {
  std::string url, body;
  struct Cookie {
    std::string name;
    bool secure = false, httpOnly = false;
    friend constexpr auto jsonFields(platform::json::Tag<Cookie>) {
      return platform::json::fields(platform::json::field("name", &Cookie::name),
                                    platform::json::field("secure", &Cookie::secure),
                                    platform::json::field("httpOnly", &Cookie::httpOnly));
    }
  };
  std::vector<Cookie> cookies;
  friend constexpr auto jsonFields(platform::json::Tag<Seen>) {
    return platform::json::fields(platform::json::field("url", &Seen::url), platform::json::field("body", &Seen::body),
                                  platform::json::field("cookies", &Seen::cookies));
  }
};

// FAIL returns from this function only, so each caller must check HasFatalFailure() and return
// itself.
void requirePeers() {
  if (::access((kPeers + "/node_modules/oidc-provider").c_str(), R_OK) != 0) {
    FAIL() << kPeers << "/node_modules is missing: the build installs it with npm ci (see its warning)";
  }
}

TEST(OpenIDAuthPeer, CodeFlowThroughARealProvider) {
  requirePeers();
  if (HasFatalFailure()) return;
  // The order matters: the server starts first to get a port, the provider needs that port for its
  // redirect URI, and the gate needs the provider's issuer.
  GatedSite site;
  const std::string origin = "http://127.0.0.1:" + site.port();
  ProviderPeer op(origin + "/oidc/callback");
  ASSERT_TRUE(op.ready()) << op.log();
  ASSERT_TRUE(site.addGate("127.0.0.1:" + site.port(), op.issuer()));

  // The visitor's user agent: a cookie jar that follows redirects.
  http::Client browser({.timeout = 20s, .proxy = ""});
  auto form = browser.get(origin + "/reports?x=1");
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->status, 200);
  // The client followed the redirects from the gate, so the final URL is the provider's sign-in
  // form, not the page asked for.
  EXPECT_TRUE(form->url.starts_with(op.issuer() + "/interaction/")) << form->url;
  ASSERT_TRUE(contains(form->body, "id=\"username\"")) << form->body;

  // Posts to the same interaction the form belongs to, with the provider's cookies from the
  // client's jar.
  http::ClientRequest signIn{.method = "POST", .url = form->url + "/login", .body = "username=alice&password=wonderland"};
  signIn.header.set("Content-Type", "application/x-www-form-urlencoded");
  auto back = browser.send(signIn);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->status, 200) << back->body << op.log();
  // The redirects led back through the callback to the page first asked for, with its query
  // intact.
  EXPECT_EQ(back->url, origin + "/reports?x=1");
  EXPECT_EQ(back->body, "recorded");
  EXPECT_TRUE(contains(browser.cookieHeader(origin + "/"), std::string(kOIDCTokenCookie) + "="));

  // Sent with the token cookie already in the jar, so it passes the gate at once and tests what
  // becomes of identity headers a client makes up.
  http::ClientRequest forged{.url = origin + "/reports?x=1"};
  forged.header.set("X-Forwarded-User", "mallory");
  forged.header.set("X-Forwarded-Email", "mallory@evil.test");
  auto again = browser.send(forged);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->url, origin + "/reports?x=1") << "no new sign-in";
  auto recorded = site.recorded();
  // Two: the page after sign-in and the forged request. The first visit and the callback never
  // reached the recorder.
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& r : recorded) {
    EXPECT_EQ(r.requestUri, "/reports?x=1");
    // Compares the whole list of values, so a forged name kept beside the real one would fail too.
    EXPECT_EQ(r.header.values("X-Forwarded-User").strings(), std::vector<std::string>{"Alice Liddell"});
    EXPECT_EQ(r.header.values("X-Forwarded-Email").strings(), std::vector<std::string>{"alice@example.test"});
  }

  auto options = browser.options();
  // From here on the 302 replies themselves are examined. The sign-in above needed redirects
  // followed, so this can't be set earlier.
  options.maxRedirects = 0;
  browser.setOptions(options);
  auto out = browser.get(origin + "/logout");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, 302);
  EXPECT_FALSE(contains(browser.cookieHeader(origin + "/"), kOIDCTokenCookie));
  // With the token gone from the jar, the same site sends the visitor to the provider again.
  auto gone = browser.get(origin + "/reports");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->status, 302);
  EXPECT_TRUE(std::string(gone->header.get("Location")).starts_with(op.issuer() + "/auth?")) << gone->header.get("Location");
}

TEST(OpenIDAuthPeer, ChromiumSignsInOverPlainHttp) {
  requirePeers();
  if (HasFatalFailure()) return;
  // A missing browser skips the test, while a missing provider package fails it.
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is missing: scripts/setup installs Debian's chromium";
  GatedSite site;
  const std::string domain = "site.test:" + site.port();
  ProviderPeer op("http://" + domain + "/oidc/callback");
  ASSERT_TRUE(op.ready()) << op.log();
  ASSERT_TRUE(site.addGate(domain, op.issuer()));

  // Error output is merged into the pipe, so a failing script's messages show up in the assertion
  // below.
  std::string cmd = fmt::format("node {}/oidc_browser.mjs {} http://{}/ 2>&1", kPeers, kChromium, domain);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // Reads to the end before pclose, which waits for the command: a script blocked on a full pipe
  // would never exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  ASSERT_EQ(status, 0) << out << op.log();

  // Other output may come before the report, so the last match is taken. Everything from there on
  // is decoded, so the report must be printed last and begin with its url field.
  auto at = out.rfind("{\"url\"");
  ASSERT_NE(at, std::string::npos) << out;
  Seen seen;
  ASSERT_TRUE(platform::json::decode(out.substr(at), seen)) << out;
  EXPECT_EQ(seen.url, "http://" + domain + "/");
  EXPECT_EQ(seen.body, "recorded");
  // Without this flag a missing cookie would go unnoticed, as the loop would then check nothing.
  bool token = false;
  for (const auto& c : seen.cookies) {
    if (c.name != kOIDCTokenCookie) continue;
    token = true;
    // The site is served over plain HTTP, where a browser would not send a Secure cookie back;
    // HttpOnly is still expected.
    EXPECT_FALSE(c.secure);
    EXPECT_TRUE(c.httpOnly);
  }
  EXPECT_TRUE(token) << out;
  // The page, and whatever else the browser asks for afterwards (its icon).
  auto recorded = site.recorded();
  ASSERT_FALSE(recorded.empty());
  // Nothing passes the gate before sign-in, so the first recorded request is the page itself.
  EXPECT_EQ(recorded[0].requestUri, "/");
  for (const auto& r : recorded) EXPECT_EQ(r.header.get("X-Forwarded-User"), "Alice Liddell") << r.requestUri;
}

}  // namespace
}  // namespace qrytide::relay
