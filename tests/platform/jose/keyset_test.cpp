/*
 * Tests the parsing of key sets, the cache of RemoteKeySet and the checks of IdTokenVerifier
 * against a real HTTP server on loopback. A test signs tokens with generated keys, publishes the
 * public halves through JwksServer and counts fetches to learn whether the cache or the network
 * gave the answer. The refetch interval follows a FakeClock that the test moves by hand, while the
 * dates in ID tokens are judged against the fixed kNow. The server answers from its own loop, so
 * the state it shares with the test is guarded.
 */
#include "platform/jose/keyset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/http/server.h"
#include "platform/jose/id_token.h"
#include "platform/tcp.h"
#include "support/async.h"

namespace qrytide::platform::jose {
namespace {

using namespace std::chrono_literals;

// A JWKS endpoint on loopback, on a loop of its own, whose document and
// status the test changes; it counts the fetches.
class JwksServer {
 public:
  JwksServer() {
    // Port 0 lets the system pick a free port, which is read back for url(), so parallel test runs
    // do not collide.
    auto l = listenTcp(loop_.executor(), "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    port_ = (*l)->port();
    listener_ = std::move(*l);
    // The handler ignores the request and its path. It captures this, so the server has to be
    // closed before the members go away.
    server_ = http::Server::make(loop_.executor(), http::handlerFunc([this](http::ResponseWriter& w, http::Request&) {
                                   return serve(w);
                                 }));
    loop_.start();
    // serve() ends with ServerClosedError when the test is over.
    spawn(loop_.executor(), [](std::shared_ptr<http::Server> s, ListenerPtr l) -> Task<void> {
      (void)co_await s->serve(std::move(l));
    }(server_, listener_), "jwks test server");
  }
  ~JwksServer() {
    // The server is closed on its own loop, and the loop is stopped only afterwards, while it can
    // still run the close. The pointer is passed as a parameter because a coroutine keeps its
    // parameters in its frame, whereas captures would stay behind in the lambda object.
    loop_.run([](http::Server* s) -> Task<void> {
      s->close();
      co_return;
    }(server_.get()));
    loop_.stop();
  }

  // The canonical form lacks the kid, so it is put back behind the opening brace together with the
  // use: {"crv":... becomes {"use":"sig","kid":"old","crv":... An empty list gives a valid
  // document without keys.
  void setKeys(const std::vector<Jwk>& keys) {
    std::string doc = R"({"keys":[)";
    for (std::size_t i = 0; i < keys.size(); ++i)
      doc += (i ? "," : "") + keys[i].canonicalJson().insert(1, R"("use":"sig","kid":")" + keys[i].kid() + "\",");
    setDocument(doc + "]}");
  }
  // Document and status change under one lock, so a fetch never sees the new text with the old
  // status. Leaving out the status resets it to 200, which is how a test ends a simulated failure.
  void setDocument(std::string doc, int status = 200) {
    std::lock_guard lock(mu_);
    doc_ = std::move(doc);
    status_ = status;
  }
  int fetches() const { return fetches_.load(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/jwks", port_); }

 private:
  Task<Status> serve(http::ResponseWriter& w) {
    // Counted before the answer is written and whatever its status, so failed fetches count too.
    ++fetches_;
    std::string doc;
    int status;
    {
      // The values are copied so that the lock is released before the co_await below; a lock held
      // across a suspension would block setDocument for as long as the write takes.
      std::lock_guard lock(mu_);
      doc = doc_;
      status = status_;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    co_return co_await w.write(std::string_view(doc));
  }

  // Declared first and so destroyed last, after the listener and the server that were created on
  // its executor.
  Loop loop_;
  ListenerPtr listener_;
  std::shared_ptr<http::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::string doc_ = R"({"keys":[]})";
  int status_ = 200;
  std::atomic<int> fetches_{0};
};

// A signing key with its public JWK under a kid.
struct TestKey {
  EcKey key;
  Jwk pub;
  std::string kid;
  // The members are initialized in the order key, pub, kid. pub is filled in the body because it
  // needs the kid, and by then id has been moved from, so the body reads the member.
  explicit TestKey(std::string id) : key(*EcKey::generate()), kid(std::move(id)) {
    pub = *Jwk::parse(key.publicJwk().canonicalJson().insert(1, "\"kid\":\"" + kid + "\","));
  }
  // "-" stands for the key's own kid. Another value gives a token whose signature is genuine but
  // whose header names a key under which it was not published.
  std::string sign(std::string_view claims, std::string kidOverride = "-") const {
    return *signCompact(Signer::es256(key), {.kid = kidOverride == "-" ? kid : kidOverride}, claims);
  }
};

// The options hold only a pointer to the clock, so the clock must outlive the key set; the tests
// declare it first for that reason.
RemoteKeySetOptions options(FakeClock& clock) {
  RemoteKeySetOptions o;
  o.client.proxy = "";
  o.clock = &clock;
  return o;
}

Result<Verified> verifyOn(RemoteKeySet& set, std::string token) {
  return testing::runLoop(set.verify(std::move(token), {"ES256"}));
}

TEST(KeySet, ParseSkipsKeysItCannotUse) {
  TestKey a("a");
  std::string ec = a.pub.canonicalJson();
  // Cutting off the closing brace lets further members be appended. Of the five entries only the
  // first is usable, and the last is not even an object; a bad neighbour must not cost the good
  // key its place.
  std::string doc = R"({"keys":[)" + ec.substr(0, ec.size() - 1) + R"(,"kid":"a"},)" +  // usable
                    ec.substr(0, ec.size() - 1) + R"(,"kid":"enc","use":"enc"},)" +  // not for signatures
                    R"({"kty":"oct","k":"c2VjcmV0","kid":"mac"},)" +                  // unknown type
                    R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA","kid":"short"},)" +  // malformed
                    R"("text"]})";
  auto keys = parseKeySet(doc);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].kid(), "a");
  EXPECT_EQ(parseKeySet(R"({"keys":{}})").error().message(), "jose: key set has no \"keys\" list");
  EXPECT_EQ(parseKeySet("[]").error().message(), "jose: key set has no \"keys\" list");
  EXPECT_EQ(parseKeySet("").error().message(), "jose: malformed key set: unexpected end of JSON input");
}

TEST(RemoteKeySet, PicksUpARotatedKeyAfterOneRefetch) {
  JwksServer server;
  FakeClock clock;
  TestKey oldKey("old"), newKey("new");
  // Only the old key is published at first, so the new kid is unknown to the cache later on.
  server.setKeys({oldKey.pub});
  RemoteKeySet set(server.url(), options(clock));

  auto v = verifyOn(set, oldKey.sign("{}"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(server.fetches(), 1);
  EXPECT_TRUE(verifyOn(set, oldKey.sign("{}")));
  EXPECT_EQ(server.fetches(), 1) << "known keys are served from the cache";

  server.setKeys({newKey.pub});
  // Without this step the fetch made for the old key would still hold back the next one, and the
  // new kid would be refused.
  clock.advance(kMinRefetchInterval);
  v = verifyOn(set, newKey.sign(R"({"n":2})"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->payload, R"({"n":2})");
  EXPECT_EQ(server.fetches(), 2);
  // The retired key is gone with the refetch; within the interval a token
  // naming it is refused without another fetch.
  EXPECT_EQ(verifyOn(set, oldKey.sign("{}")).error().message(), "jose: no key with kid \"old\"");
  EXPECT_EQ(server.fetches(), 2);
}

TEST(RemoteKeySet, UnknownKidsCauseOneSharedFetchPerInterval) {
  JwksServer server;
  FakeClock clock;
  TestKey known("known");
  server.setKeys({known.pub});
  RemoteKeySet set(server.url(), options(clock));
  ASSERT_TRUE(verifyOn(set, known.sign("{}")));
  ASSERT_EQ(server.fetches(), 1);

  clock.advance(kMinRefetchInterval);
  // Starts 20 tokens with made-up kids and one good token together on one loop. The made-up ones
  // are signed by the real key, so the kid is the only thing wrong with them.
  auto burst = [&] {
    testing::TestLoop loop;
    std::vector<testing::Spawned<Result<Verified>>> runs;
    for (int i = 0; i < 20; ++i) runs.push_back(loop.start(set.verify(known.sign("{}", fmt::format("forged-{}", i)), {"ES256"})));
    runs.push_back(loop.start(set.verify(known.sign("{}"), {"ES256"})));
    // An io_context that has run out of work stays stopped, and run_one returns at once, until it
    // is restarted.
    loop.context().restart();
    auto pending = [&] { return std::any_of(runs.begin(), runs.end(), [](auto& r) { return !r.done(); }); };
    // run_one returns 0 when no work is left, so a verification that is never resumed ends this
    // loop instead of hanging the test.
    while (pending() && loop.context().run_one() != 0) {
    }
    // Leaves out the last run, which is the good token checked below.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      EXPECT_EQ(runs[i].value().error().message(), fmt::format("jose: no key with kid \"forged-{}\"", i));
    }
    EXPECT_TRUE(runs.back().value()) << "a good token in the burst still verifies";
  };
  burst();
  EXPECT_EQ(server.fetches(), 2) << "concurrent unknown kids share one fetch";
  burst();
  // Now one second short of the interval since the second fetch. The burst must be refused from
  // the cache, and it must not start the interval anew, or the last second below would not be
  // enough for the third fetch.
  clock.advance(kMinRefetchInterval - 1s);
  burst();
  EXPECT_EQ(server.fetches(), 2) << "no second fetch within the interval";
  clock.advance(1s);
  burst();
  EXPECT_EQ(server.fetches(), 3);
}

TEST(RemoteKeySet, AFailedFetchKeepsTheKnownKeys) {
  JwksServer server;
  FakeClock clock;
  TestKey a("a");
  RemoteKeySetOptions o = options(clock);
  server.setDocument("oops", 500);
  RemoteKeySet set(server.url(), o);
  EXPECT_EQ(verifyOn(set, a.sign("{}")).error().message(),
            "jose: fetching key set " + server.url() + ": unexpected status 500");
  // The failure is remembered: the same message comes back without a request.
  EXPECT_EQ(verifyOn(set, a.sign("{}")).error().message(),
            "jose: fetching key set " + server.url() + ": unexpected status 500");
  EXPECT_EQ(server.fetches(), 1) << "a failing provider is not asked again within the interval";

  server.setKeys({a.pub});
  clock.advance(kMinRefetchInterval);
  ASSERT_TRUE(verifyOn(set, a.sign("{}")));
  server.setDocument("not json");
  clock.advance(kMinRefetchInterval);
  // The fetch for "b" does happen and gets an unusable document, but with keys at hand the caller
  // hears about the missing kid and not about the failed fetch. The three fetches are the error
  // 500, the good set and this one.
  EXPECT_EQ(verifyOn(set, a.sign("{}", "b")).error().message(), "jose: no key with kid \"b\"");
  EXPECT_EQ(server.fetches(), 3);
  EXPECT_TRUE(verifyOn(set, a.sign("{}"))) << "the bad document did not replace the keys";

  // Nothing normally listens on port 1. The reason for the failure depends on the system, so only
  // the beginning of the message is compared.
  RemoteKeySet unreachable("http://127.0.0.1:1/jwks", options(clock));
  auto r = verifyOn(unreachable, a.sign("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("jose: fetching key set http://127.0.0.1:1/jwks: ")) << r.error().message();
}

// ---------------------------------------------------------------- ID tokens

constexpr std::int64_t kNow = 1'800'000'000;

// extra goes in right behind exp and so must start with a comma, as in ,"nbf":1800000030. The
// audience is a list with "rp" in second place, so the verifier has to search all of it.
std::string claims(std::string_view extra = "", std::int64_t exp = kNow + 300) {
  return fmt::format(R"({{"iss":"https://op.test","aud":["other","rp"],"sub":"u1","exp":{}{}}})", exp, extra);
}

// Sets up a provider with two published keys: an EC key that the tests can sign with, and an RSA
// key of which only the public half is here. The RSA key serves the cases that misuse its kid or
// its modulus. All verifiers of one test share the key set, so their fetches add up.
class IdTokenTest : public ::testing::Test {
 protected:
  IdTokenTest() : ec_("ec1") {
    rsa_ = *Jwk::parse(
        R"({"kty":"RSA","kid":"rsa1","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ","e":"AQAB"})");
    server_.setKeys({ec_.pub, rsa_});
    keys_ = std::make_shared<RemoteKeySet>(server_.url(), options(clock_));
  }

  IdTokenVerifier verifier(std::vector<std::string> algorithms = {"RS256", "ES256", "ES384"}) {
    // The time is fixed at kNow, so the outcome does not depend on the day the test runs, and
    // moving clock_ does not make a token expire.
    return IdTokenVerifier(keys_, {.issuer = "https://op.test",
                                   .clientId = "rp",
                                   .algorithms = std::move(algorithms),
                                   .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }});
  }
  Result<std::string> verify(const IdTokenVerifier& v, std::string token) {
    clock_.advance(kMinRefetchInterval);  // each check may refetch once
    return testing::runLoop(v.verify(std::move(token)));
  }

  JwksServer server_;
  FakeClock clock_;
  TestKey ec_;
  Jwk rsa_;
  std::shared_ptr<RemoteKeySet> keys_;
};

TEST_F(IdTokenTest, ReturnsTheClaimsOfAGoodToken) {
  auto v = verifier();
  // The third token expires half a second after kNow. Cutting its exp down to whole seconds would
  // give kNow itself, which counts as expired, so the fraction has to be respected. It also has a
  // plain string as its audience.
  for (std::string c : {claims(), claims(R"(,"nbf":1800000030)"),  // nbf within the skew allowance
                        fmt::format(R"({{"iss":"https://op.test","aud":"rp","exp":{}.5}})", kNow)}) {
    auto r = verify(v, ec_.sign(c));
    ASSERT_TRUE(r) << c << ": " << r.error().message();
    EXPECT_EQ(*r, c);
  }
  // The clock moved on by a full interval before each check, yet a known kid gives no reason to
  // fetch again.
  EXPECT_EQ(server_.fetches(), 1);
}

// Takes one good token apart and spoils one aspect at a time, from the algorithm through the
// signature to the claims. Each case also states whether the token may cause a request to the
// provider.
TEST_F(IdTokenTest, RefusalTable) {
  std::string good = ec_.sign(claims());
  auto dot = good.find('.'), last = good.rfind('.');
  auto part = [](std::string_view s) { return base64UrlEncode(s); };
  std::string signingInput = good.substr(0, last);
  std::string sig = *base64UrlDecode(good.substr(last + 1));
  // An HS256 token keyed with the RSA key's public modulus: the classic
  // confusion of a public key with a shared secret.
  std::string n = *base64UrlDecode(
      "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
      "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xs"
      "mtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ");
  // Some limits behind the messages: exp equal to kNow is already expired, while an nbf 61 seconds
  // ahead is too early and the 30 seconds of the test above are accepted. A 64-byte signature
  // encodes to 86 characters; with one cut off, 85 = 4 * 21 + 1 is a length that base64url cannot
  // have.
  struct Case {
    const char* name;
    std::string token;
    const char* error;
    int fetches = 0;  // fetches the token may cause
  } cases[] = {
      {"alg none", part(R"({"alg":"none"})") + "." + part(claims()) + ".",
       "jose: algorithm \"none\" is not allowed with a key set"},
      {"HS256 against an RSA key set", *signCompact(Signer::hs256(n), {.kid = "rsa1"}, claims()),
       "jose: algorithm \"HS256\" is not allowed with a key set"},
      {"ES256 signature one byte short", signingInput + "." + part(sig.substr(0, 63)),
       "jose: ES256 signature must be 64 bytes, not 63"},
      {"ES384 with a P-256 key", part(R"({"alg":"ES384","kid":"ec1"})") + "." + part(claims()) + "." + part(sig + sig.substr(0, 32)),
       "jose: key \"ec1\" does not fit algorithm \"ES384\""},
      {"RS512 not advertised", part(R"({"alg":"RS512","kid":"rsa1"})") + "." + part(claims()) + "." + part(n),
       "jose: algorithm \"RS512\" is not allowed"},
      {"tampered payload", good.substr(0, dot + 1) + part(claims(R"(,"email":"admin@op.test")")) + good.substr(last),
       "jose: invalid signature"},
      {"unknown kid", ec_.sign(claims(), "ec2"), "jose: no key with kid \"ec2\"", 1},
      {"expired", ec_.sign(claims("", kNow)), "jose: id token expired"},
      {"no exp", ec_.sign(R"({"iss":"https://op.test","aud":"rp"})"), "jose: id token has no \"exp\""},
      {"exp not a number", ec_.sign(R"({"iss":"https://op.test","aud":"rp","exp":"soon"})"),
       "jose: id token claim \"exp\" is not a number"},
      {"nbf ahead", ec_.sign(claims(R"(,"nbf":1800000061)")), "jose: id token is not valid yet"},
      {"wrong iss", ec_.sign(R"({"iss":"https://evil.test","aud":"rp","exp":1900000000})"),
       "jose: id token issued by \"https://evil.test\", not \"https://op.test\""},
      {"iss missing", ec_.sign(R"({"aud":"rp","exp":1900000000})"), "jose: id token issued by \"\", not \"https://op.test\""},
      {"foreign aud", ec_.sign(R"({"iss":"https://op.test","aud":["other"],"exp":1900000000})"),
       "jose: id token audience does not contain \"rp\""},
      {"aud not text", ec_.sign(R"({"iss":"https://op.test","aud":{"rp":1},"exp":1900000000})"),
       "jose: id token audience does not contain \"rp\""},
      {"truncated", good.substr(0, last), "jose: compact JWS must have three parts"},
      {"truncated signature segment", good.substr(0, good.size() - 1), "jose: JWS signature is not base64url"},
      {"non-base64url segment", good.substr(0, dot + 1) + "e30=" + good.substr(last), "jose: JWS payload is not base64url"},
      {"claims not an object", ec_.sign(R"(["iss","https://op.test"])"), "jose: id token claims are not a JSON object"},
      {"claims not JSON", ec_.sign("iss=https://op.test"), "jose: id token claims are not a JSON object"},
  };
  auto v = verifier();
  ASSERT_TRUE(verify(v, ec_.sign(claims())));  // the first fetch
  for (const auto& c : cases) {
    // verify() moves the clock by a full interval first, so a refetch is permitted each time. A
    // difference of 0 therefore means that the token gave no cause for one, not that the interval
    // held it back.
    int before = server_.fetches();
    auto r = verify(v, c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(server_.fetches() - before, c.fetches) << c.name;
  }
}

TEST_F(IdTokenTest, AllowsOnlyTheAdvertisedAsymmetricAlgorithms) {
  std::string token = ec_.sign(claims());
  EXPECT_EQ(verify(verifier({}), token).error().message(), "jose: algorithm \"ES256\" is not allowed")
      << "RS256 alone when the provider advertises nothing";
  EXPECT_EQ(verify(verifier({"HS256", "none"}), token).error().message(), "jose: algorithm \"ES256\" is not allowed");
  // An entry that cannot be used does not spoil the rest of the list.
  EXPECT_TRUE(verify(verifier({"none", "ES256"}), token));
}

}  // namespace
}  // namespace qrytide::platform::jose
