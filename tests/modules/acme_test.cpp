/*
 * Drives the process-wide certificate configuration through its life: the answers callers get
 * before Init, what Init builds from the HTTPS rules, how HTTP-01 challenge requests are answered
 * or passed on, and how environment settings are parsed. The fixture drops the configuration
 * around each of its tests and points the defaults at an unreachable directory, so a test that
 * needs an authority must install its settings before Init. The last test joins these parts and
 * lets a local Pebble server validate one domain through each challenge path.
 */
#include "modules/acme/acme.h"

#include <gtest/gtest.h>

#include <map>

#include "modules/relay/handlers.h"
#include "modules/trace/trace.h"
#include "platform/output.h"
#include "qrytide/config.h"
#include "support/async.h"
#include "support/challenge_responder.h"
#include "support/http_recorder.h"
#include "support/pebble.h"
#include "support/temp_dir.h"

namespace qrytide::acme {
namespace {

namespace p = platform;
namespace http = platform::http;
using testing::runLoop;

HttpRule rule(std::string domain, bool useLetsEnc) {
  auto r = std::make_shared<wirlet::HttpServiceRule>();
  r->Domain = std::move(domain);
  r->UseLetsEnc = useLetsEnc;
  return r;
}

// The process-wide configuration and certificate defaults, restored afterwards.
class AcmeModuleTest : public ::testing::Test {
 protected:
  // The initialisers copy both process-wide objects before the body changes them; copying later
  // would make the destructor restore the test's own values.
  AcmeModuleTest() : saved_(DefaultConfig()), savedDefaults_(certloom::Defaults()) {
    // Init keeps a configuration that already exists, so one left by an earlier test would hide
    // this test's rules.
    ResetForTesting();
    DefaultConfig().DirPath = dir.str();
    DefaultConfig().Https.clear();
    // Any order would go nowhere.
    certloom::Defaults().acme.directories = {"https://127.0.0.1:1/dir"};
  }
  ~AcmeModuleTest() override {
    ResetForTesting();
    DefaultConfig() = saved_;
    certloom::Defaults() = savedDefaults_;
  }

  // The URL must parse, because value() is taken without a check.
  static std::shared_ptr<http::Request> request(std::string url) {
    return std::make_shared<http::Request>(http::Request::make("GET", url).value());
  }

  testing::TempDir dir;

 private:
  Configuration saved_;
  certloom::ManagerDefaults savedDefaults_;
};

TEST_F(AcmeModuleTest, BeforeInitNothingExists) {
  EXPECT_EQ(CertConfig(), nullptr);
  EXPECT_EQ(GetChallengeHandle(nullptr), nullptr);
  // Without a configuration the two queries fail quietly: false and the zero time, with nothing
  // printed.
  p::CapturedOutput out;
  EXPECT_FALSE(runLoop(IsCertAvailable("a.test")));
  EXPECT_TRUE(runLoop(GetCertExpiration("a.test")).isZero());
  EXPECT_EQ(out.text(), "");

  // The relay's challenge step answers 500 without a configuration.
  testing::ResponseRecorder rec;
  auto w = relay::ResponseWriter::wrap(rec);
  relay::ACMECHallenger challenger;
  auto served = runLoop(challenger.Serve(nullptr, w, request("http://a.test/.well-known/acme-challenge/t")));
  EXPECT_EQ(served.result, relay::ResponseSent);
  EXPECT_EQ(rec.code, 500);
  EXPECT_EQ(rec.body, "");
}

TEST_F(AcmeModuleTest, InitMakesTheConfigurationOnceFromTheRules) {
  // One rule with the flag, one without and a null entry: Init must pass over the last two, and
  // Acme.Test must be found as acme.test.
  DefaultConfig().Https = {rule("Acme.Test", true), rule("plain.test", false), nullptr};
  Init();
  auto cfg = CertConfig();
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(cfg->initialized());
  EXPECT_EQ(cfg->storagePath(), dir.str() + "/certs");
  EXPECT_TRUE(cfg->domainList().Exists("acme.test"));
  EXPECT_FALSE(cfg->domainList().Exists("plain.test"));
  // No self-signed issuer: only the configured authority.
  EXPECT_EQ(cfg->issuers().size(), 1u);

  // A second Init after the rules changed keeps the configuration as it was.
  DefaultConfig().Https = {rule("later.test", true)};
  DefaultConfig().DirPath = dir.file("elsewhere");
  Init();
  EXPECT_EQ(CertConfig(), cfg);
  EXPECT_FALSE(cfg->domainList().Exists("later.test"));
  EXPECT_EQ(cfg->storagePath(), dir.str() + "/certs");

  // A name outside the list: the manager's error, printed once.
  p::CapturedOutput out;
  EXPECT_FALSE(runLoop(IsCertAvailable("other.test")));
  // Other.Test:443 is the same name as other.test once case and port are dropped, and the two
  // lookups together may print just one line.
  EXPECT_TRUE(runLoop(GetCertExpiration("Other.Test:443")).isZero());
  EXPECT_EQ(out.messages(), std::vector<std::string>{"other.test is not in domainList\n"});
}

TEST_F(AcmeModuleTest, ChallengeFirstHandlerPassesOtherRequestsOn) {
  // The fixture cleared the rules, so this configuration has no domains and no challenge under way
  // that a token could match.
  Init();
  struct Case {
    bool withInner;
    int code;
    std::string body;
  } cases[] = {{true, 200, "inner"}, {false, 500, ""}};
  for (const auto& c : cases) {
    // Stays null in the second case, where the handle has nothing to pass the request to and
    // answers 500 with no body.
    http::HandlerPtr inner;
    if (c.withInner) {
      inner = http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> p::Task<p::Status> {
        co_return co_await w.write("inner");
      });
    }
    auto handle = GetChallengeHandle(inner);
    ASSERT_NE(handle, nullptr);
    for (std::string url : {"http://site.test/page", "http://site.test/.well-known/acme-challenge/unknown"}) {
      testing::ResponseRecorder rec;
      auto r = request(url);
      (void)runLoop(handle->serveHttp(rec, *r));
      // The recorder shows 0 when a handler writes a body without setting a status, which HTTP
      // treats as 200.
      EXPECT_EQ(rec.code == 0 ? 200 : rec.code, c.code) << url;
      EXPECT_EQ(rec.body, c.body) << url;
    }
  }

  // The relay's challenge step lets requests that are no challenge go on.
  testing::ResponseRecorder rec;
  auto w = relay::ResponseWriter::wrap(rec);
  relay::ACMECHallenger challenger;
  auto served = runLoop(challenger.Serve(nullptr, w, request("http://site.test/.well-known/acme-challenge/x")));
  // Code 0 shows that nothing was written, so the next handler can still choose the status. Before
  // Init the same step answers 500 instead.
  EXPECT_EQ(served.result, relay::ResponseContinue);
  EXPECT_EQ(rec.code, 0);
}

// A fake environment for SettingsFromEnvironment.
EnvLookup environment(std::map<std::string, std::string> vars) {
  // The closure owns the map, since callers pass a temporary. nullopt stands for an unset
  // variable, which differs from one set to an empty string.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AcmeSettingsTest, TheEnvironmentNamesOtherAuthorities) {
  auto none = SettingsFromEnvironment(environment({}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->directories, certloom::AcmeSettings{}.directories);
  EXPECT_EQ(none->caFile, "");
  EXPECT_TRUE(none->eab.empty());

  // Blanks and the final newline around the list are trimmed and its order is kept. A binding
  // reads keyId:hmacKey@directory: the first one splits into kid-1, its key and the b.test
  // directory, whose own colons must not disturb the split. The directory becomes the map key.
  auto set = SettingsFromEnvironment(environment({
      {kDirectoriesEnv, " https://a.test/dir,https://b.test:14000/dir \n"},
      {kCAFileEnv, "/etc/ca.pem"},
      {kEABEnv, "kid-1:c2VjcmV0@https://b.test:14000/dir, kid-2:b3RoZXI@https://a.test/dir"},
  }));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->directories, (std::vector<std::string>{"https://a.test/dir", "https://b.test:14000/dir"}));
  EXPECT_EQ(set->caFile, "/etc/ca.pem");
  ASSERT_EQ(set->eab.size(), 2u);
  EXPECT_EQ(set->eab["https://b.test:14000/dir"].keyId, "kid-1");
  EXPECT_EQ(set->eab["https://b.test:14000/dir"].hmacKey, "c2VjcmV0");
  EXPECT_EQ(set->eab["https://a.test/dir"].keyId, "kid-2");

  // Each value breaks one rule: an ftp scheme, a missing host, a binding with no key part, an
  // empty key ID, an empty key, an empty directory, and a directory without a scheme.
  struct Bad {
    const char* var;
    std::string value;
  } bad[] = {
      {kDirectoriesEnv, "ftp://a.test/dir"},
      {kDirectoriesEnv, "https:///dir"},
      {kEABEnv, "kid-1@https://a.test/dir"},
      {kEABEnv, ":c2VjcmV0@https://a.test/dir"},
      {kEABEnv, "kid-1:@https://a.test/dir"},
      {kEABEnv, "kid-1:c2VjcmV0@"},
      {kEABEnv, "kid-1:c2VjcmV0@a.test"},
  };
  for (const auto& b : bad) {
    auto r = SettingsFromEnvironment(environment({{b.var, b.value}}));
    ASSERT_FALSE(r) << b.value;
    EXPECT_NE(r.error().message().find(b.var), std::string::npos) << r.error().message();
    // The HMAC key is a secret: never repeated in an error.
    EXPECT_EQ(r.error().message().find("c2VjcmV0"), std::string::npos) << r.error().message();
  }
}

// The module against pebble, configured through the environment settings
// (with external account binding): its challenge-first handler, then the
// relay's challenge step, answer the authority's HTTP-01 requests.
TEST_F(AcmeModuleTest, RulesGetCertificatesThroughTheChallengeHandlers) {
  // Debug level is needed because the test later looks for a DEBUG line in trace.log.
  ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
  testing::TestLoop loop;
  bool viaChallenger = false;
  int passedOn = 0;
  auto inner = http::handlerFunc([&](http::ResponseWriter& w, http::Request&) -> p::Task<p::Status> {
    ++passedOn;
    w.writeHeader(404);
    co_return p::ok();
  });
  auto handler = http::handlerFunc([&](http::ResponseWriter& w, http::Request& r) -> p::Task<p::Status> {
    // The handle is fetched per request, because this handler is built before Init, when no
    // configuration exists yet.
    if (!viaChallenger) co_return co_await GetChallengeHandle(inner)->serveHttp(w, r);
    relay::ACMECHallenger challenger;
    // The aliasing pointer owns nothing: it merely points at r, so it must not be kept beyond this
    // request.
    auto served = co_await challenger.Serve(nullptr, relay::ResponseWriter::wrap(w),
                                            relay::RequestPtr(std::shared_ptr<void>(), &r));
    if (served.result != relay::ResponseSent) co_return co_await inner->serveHttp(w, r);
    co_return p::ok();
  });
  // Comes before Pebble, which needs its ports. The TLS configuration is fetched through a lambda
  // because Init has not run yet.
  testing::ChallengeResponder responder(loop, handler, [] { return CertConfig()->TLSConfig(); });
  testing::Pebble pebble({.httpPort = responder.httpPort(), .tlsPort = responder.tlsPort(), .requireEab = true});
  auto settings = SettingsFromEnvironment(environment({
      {kDirectoriesEnv, pebble.directory()},
      {kCAFileEnv, pebble.caFile()},
      {kEABEnv, std::string(testing::Pebble::kEabKeyId) + ":" + testing::Pebble::kEabHmacKey + "@" + pebble.directory()},
  }));
  ASSERT_TRUE(settings) << settings.error().message();
  // Replaces the fixture's unreachable directory and must precede Init, which builds the
  // configuration just once.
  certloom::Defaults().acme = *settings;
  DefaultConfig().Https = {rule("Handle.Module.Test", true), rule("chain.module.test", true)};
  Init();

  p::CapturedOutput out;
  EXPECT_TRUE(loop.run(IsCertAvailable("handle.module.test")));
  auto expires = loop.run(GetCertExpiration("HANDLE.module.test:443"));
  EXPECT_GT(expires.chrono(), std::chrono::system_clock::now());
  // Switches the handler before the second name is validated, so each challenge path serves one
  // domain.
  viaChallenger = true;
  EXPECT_TRUE(loop.run(IsCertAvailable("chain.module.test")));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(passedOn, 0) << "a validation request missed the challenge answer";
  EXPECT_NE(testing::readFile(dir.file("trace.log"))
                .find("[DEBUG] [acme-challenger] invoked underlying challender response successfully"),
            std::string::npos);
  // The manager's own lines reach acme.log.
  EXPECT_NE(testing::readFile(dir.file("acme.log")).find("certificate obtained successfully"), std::string::npos);
  // Done while viaChallenger and passedOn still exist, since the handlers capture them by
  // reference.
  responder.close();
  loop.settle();
}

}  // namespace
}  // namespace qrytide::acme
