/*
 * Tests the OpenID Connect client: reading the provider's discovery document, building the login
 * URL and exchanging a code for tokens. Most tests talk to a fake provider on a test loop, change
 * its public fields to steer its answers, and then inspect the requests it recorded. The time
 * limit tests use a listener that does not answer and call the blocking functions directly from
 * the test thread.
 */
#include "platform/oidc/oidc.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "fakes/oidc.h"
#include "platform/base64.h"
#include "support/async.h"
#include "support/silent_listener.h"

namespace qrytide::platform::oidc {
namespace {

using namespace std::chrono_literals;
using fakes::FakeOidcProvider;

std::shared_ptr<http::Client> newClient() {
  http::ClientOptions o;
  o.proxy = "";
  return std::make_shared<http::Client>(o);
}

// Runs `body` on a test loop beside a fake provider; blocking calls go
// through offload so that the provider keeps answering.
template <class F>
void withProvider(F body) {
  // The body is passed as a parameter because coroutine parameters are stored in the coroutine's
  // frame. A captured body would live in the lambda object, and the task would depend on how long
  // that object exists.
  testing::runLoop([](F body) -> Task<void> {
    auto op = FakeOidcProvider::start(co_await boost::asio::this_coro::executor);
    // Awaiting the body before stop() keeps the provider up for all of its requests; the reference
    // passed in is valid only until then.
    co_await body(*op);
    op->stop();
  }(std::move(body)));
}

TEST(OidcDiscovery, ReadsTheDocumentWhoseIssuerIsExactlyTheProviderUrl) {
  withProvider([](FakeOidcProvider& op) -> Task<void> {
    auto client = newClient();
    auto m = co_await offload([&] { return discover(*client, op.url()); });
    // The plain ASSERT macros of GoogleTest contain a return statement, which a coroutine may not
    // use.
    CO_ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->issuer, op.url());
    EXPECT_EQ(m->authUrl, op.url() + "/authorize");
    EXPECT_EQ(m->tokenUrl, op.url() + "/token");
    EXPECT_EQ(m->jwksUrl, op.url() + "/jwks");
    EXPECT_EQ(m->algorithms, std::vector<std::string>{"ES256"});

    // The well-known path is found with a final "/" too, but the issuer
    // must then match that text, which it does not.
    auto slash = co_await offload([&] { return discover(*client, op.url() + "/"); });
    CO_ASSERT_TRUE(!slash.has_value());
    EXPECT_EQ(slash.error().message(), fmt::format("oidc: issuer did not match the issuer returned by provider, "
                                                   "expected \"{}/\" got \"{}\"",
                                                   op.url(), op.url()));
    // Changes the issuer the provider reports while its address stays the same, so the document is
    // still found and only the comparison fails.
    op.issuer = "https://elsewhere.test";
    auto other = co_await offload([&] { return discover(*client, op.url()); });
    CO_ASSERT_TRUE(!other.has_value());
    EXPECT_NE(other.error().message().find("expected \"" + op.url() + "\" got \"https://elsewhere.test\""),
              std::string::npos);

    auto missing = co_await offload([&] { return discover(*client, op.url() + "/nowhere"); });
    CO_ASSERT_TRUE(!missing.has_value());
    EXPECT_EQ(missing.error().message(), "oidc: provider configuration answered 404 Not Found");
  });
}

TEST(OidcDiscovery, ASilentProviderFailsWithinTheTimeLimit) {
  boost::asio::io_context ctx;
  testing::SilentListener silent(ctx);
  auto client = newClient();
  // Blocks the test thread for up to 300 ms. Checking timeout() separates an expired limit from
  // other failures, such as a refused connection.
  auto m = discover(*client, "http://" + silent.address, 300ms);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().timeout()) << m.error().message();
}

TEST(OidcAuthCodeUrl, SortedParametersAfterQuestionMarkOrAmpersand) {
  Config c{.clientId = "tunnel-client",
           .clientSecret = "s",
           .redirectUrl = "http://site.test/oidc/callback",
           .authUrl = "https://op.test/auth",
           .scopes = {"openid", "profile", "email"}};
  // The extra nonce parameter is sorted in among the standard ones, between client_id and
  // redirect_uri. The scopes are joined with spaces, which form encoding writes as "+".
  EXPECT_EQ(authCodeUrl(c, "st", {{"nonce", "n1"}}),
            "https://op.test/auth?client_id=tunnel-client&nonce=n1&redirect_uri=http%3A%2F%2Fsite.test%2Foidc%2F"
            "callback&response_type=code&scope=openid+profile+email&state=st");
  // This URL already has a query, so the parameters follow an "&" instead of a second "?". With
  // redirectUrl cleared, redirect_uri is left out altogether.
  c.authUrl = "https://op.test/auth?tenant=a";
  c.redirectUrl.clear();
  EXPECT_EQ(authCodeUrl(c, "st"),
            "https://op.test/auth?tenant=a&client_id=tunnel-client&response_type=code&scope=openid+profile+email&state=st");
}

TEST(OidcTokenClient, BasicCredentialsAreFormEscapedAndAnswerCarriesTheIdToken) {
  withProvider([](FakeOidcProvider& op) -> Task<void> {
    // Has characters that matter to the encoding: in Basic credentials a colon separates id from
    // secret, and in a form "+" means a space. Escaped, the secret becomes s3c%3Ar%2Bt.
    op.clientSecret = "s3c:r+t";
    op.idClaims = op.claims();
    TokenClient tokens({.clientId = op.clientId, .clientSecret = op.clientSecret,
                        .redirectUrl = "http://site.test/cb", .tokenUrl = op.url() + "/token"},
                       newClient());
    auto t = co_await offload([&] { return tokens.exchange("code-1"); });
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->accessToken, "fake-access");
    EXPECT_EQ(t->tokenType, "Bearer");
    EXPECT_TRUE(t->extraString("id_token").has_value());
    EXPECT_FALSE(t->extraString("expires_in").has_value()) << "a number is not text";
    EXPECT_EQ(tokens.authStyle(), TokenClient::AuthStyle::header);
    CO_ASSERT_TRUE(op.tokenRequests.size() == 1u);
    const auto& req = op.tokenRequests[0];
    EXPECT_EQ(req.authorization, "Basic " + base64Encode("tunnel-client:s3c%3Ar%2Bt"));
    // The credentials travelled in the header, so the form must contain neither client_id nor
    // client_secret.
    EXPECT_EQ(req.form.encode(), "code=code-1&grant_type=authorization_code&redirect_uri=http%3A%2F%2Fsite.test%2Fcb");
  });
}

TEST(OidcTokenClient, RefusedBasicIsRetriedInTheBodyAndThatWayKept) {
  withProvider([](FakeOidcProvider& op) -> Task<void> {
    // The provider now refuses credentials in the header, so the first exchange takes two
    // requests: one with Basic, then one with the secret in the form.
    op.accepts = FakeOidcProvider::Auth::body;
    TokenClient tokens({.clientId = op.clientId, .clientSecret = op.clientSecret, .tokenUrl = op.url() + "/token"},
                       newClient());
    auto t = co_await offload([&] { return tokens.exchange("c1"); });
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_EQ(tokens.authStyle(), TokenClient::AuthStyle::body);
    CO_ASSERT_TRUE(op.tokenRequests.size() == 2u);
    EXPECT_FALSE(op.tokenRequests[0].authorization.empty());
    EXPECT_FALSE(op.tokenRequests[0].form.has("client_secret"));
    EXPECT_EQ(op.tokenRequests[1].form.get("client_secret"), op.clientSecret);
    // The next exchange goes the way that worked, at once.
    t = co_await offload([&] { return tokens.exchange("c2"); });
    CO_ASSERT_TRUE(t.has_value());
    // Two requests from the first exchange and one from the second make three; a count of four
    // would mean that the header was tried again.
    CO_ASSERT_TRUE(op.tokenRequests.size() == 3u);
    EXPECT_TRUE(op.tokenRequests[2].authorization.empty());
  });
}

TEST(OidcTokenClient, ErrorStatusesAndRepliesWithoutAnAccessTokenFail) {
  withProvider([](FakeOidcProvider& op) -> Task<void> {
    TokenClient tokens({.clientId = op.clientId, .clientSecret = op.clientSecret, .tokenUrl = op.url() + "/token"},
                       newClient());
    // One client serves all cases in turn, so a style kept by mistake after one reply would show
    // in the check after the loop. The 200 replies matter for this: a good status without a usable
    // access token must not settle the style either.
    struct Case {
      int status;
      std::string body;
      std::string error;
    };
    const std::vector<Case> cases = {
        {400, R"({"error":"invalid_grant"})", "oidc: token endpoint answered 400 Bad Request"},
        {200, R"({"token_type":"Bearer","id_token":"x"})", "oidc: token reply has no access_token"},
        {200, R"(["access_token"])", "oidc: token reply is not a JSON object"},
        {200, R"({"access_token":7})",
         "oidc: malformed token reply: json: cannot unmarshal number into Go struct field TokenReply.access_token of "
         "type string"},
    };
    for (const auto& c : cases) {
      op.tokenReply = {c.status, c.body};
      auto t = co_await offload([&] { return tokens.exchange("c"); });
      // Uses EXPECT so that one wrong case does not end the coroutine and hide the rest. That is
      // why the error is read only after testing t again.
      EXPECT_FALSE(t.has_value()) << c.body;
      if (!t) {
        EXPECT_EQ(t.error().message(), c.error);
      }
    }
    // Both ways were refused: neither is kept.
    EXPECT_EQ(tokens.authStyle(), TokenClient::AuthStyle::unknown);
  });
}

TEST(OidcTokenClient, ASilentTokenEndpointFailsWithinTheTimeLimitWithoutARetry) {
  boost::asio::io_context ctx;
  testing::SilentListener silent(ctx);
  TokenClient tokens({.clientId = "a", .clientSecret = "b", .tokenUrl = "http://" + silent.address + "/token"},
                     newClient(), 300ms);
  auto t = tokens.exchange("c");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().timeout()) << t.error().message();
  // A timeout says nothing about which style the endpoint accepts, so neither is recorded and the
  // next exchange starts undecided.
  EXPECT_EQ(tokens.authStyle(), TokenClient::AuthStyle::unknown);
}

}  // namespace
}  // namespace qrytide::platform::oidc
