#include "modules/acme/acme.h"

#include <gtest/gtest.h>

#include "modules/relay/handlers.h"
#include "platform/output.h"
#include "qrytide/config.h"
#include "support/http_recorder.h"
#include "support/temp_dir.h"

namespace qrytide::acme {
namespace {

namespace p = platform;
namespace http = platform::http;
using testing::runTask;

HttpRule rule(std::string domain, bool useLetsEnc) {
  auto r = std::make_shared<wirlet::HttpServiceRule>();
  r->Domain = std::move(domain);
  r->UseLetsEnc = useLetsEnc;
  return r;
}

// The process-wide configuration and certificate defaults, restored afterwards.
class AcmeModuleTest : public ::testing::Test {
 protected:
  AcmeModuleTest() : saved_(DefaultConfig()), savedDefaults_(certloom::Defaults()) {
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
  p::CapturedOutput out;
  EXPECT_FALSE(runTask(IsCertAvailable("a.test")));
  EXPECT_TRUE(runTask(GetCertExpiration("a.test")).isZero());
  EXPECT_EQ(out.text(), "");

  // The relay's challenge step answers 500 without a configuration.
  testing::ResponseRecorder rec;
  auto w = relay::ResponseWriter::wrap(rec);
  relay::ACMECHallenger challenger;
  auto served = runTask(challenger.Serve(nullptr, w, request("http://a.test/.well-known/acme-challenge/t")));
  EXPECT_EQ(served.result, relay::ResponseSent);
  EXPECT_EQ(rec.code, 500);
  EXPECT_EQ(rec.body, "");
}

TEST_F(AcmeModuleTest, InitMakesTheConfigurationOnceFromTheRules) {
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
  EXPECT_FALSE(runTask(IsCertAvailable("other.test")));
  EXPECT_TRUE(runTask(GetCertExpiration("Other.Test:443")).isZero());
  EXPECT_EQ(out.messages(), std::vector<std::string>{"other.test is not in domainList\n"});
}

TEST_F(AcmeModuleTest, ChallengeFirstHandlerPassesOtherRequestsOn) {
  Init();
  struct Case {
    bool withInner;
    int code;
    std::string body;
  } cases[] = {{true, 200, "inner"}, {false, 500, ""}};
  for (const auto& c : cases) {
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
      (void)runTask(handle->serveHttp(rec, *r));
      EXPECT_EQ(rec.code == 0 ? 200 : rec.code, c.code) << url;
      EXPECT_EQ(rec.body, c.body) << url;
    }
  }

  // The relay's challenge step lets requests that are no challenge go on.
  testing::ResponseRecorder rec;
  auto w = relay::ResponseWriter::wrap(rec);
  relay::ACMECHallenger challenger;
  auto served = runTask(challenger.Serve(nullptr, w, request("http://site.test/.well-known/acme-challenge/x")));
  EXPECT_EQ(served.result, relay::ResponseContinue);
  EXPECT_EQ(rec.code, 0);
}

}  // namespace
}  // namespace qrytide::acme
