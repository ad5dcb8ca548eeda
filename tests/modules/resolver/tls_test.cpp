/*
 * Checks the resolver that answers a site's TLS connections itself, from rule to visitor. The
 * first test registers a key-pair site through Tunnel::Init and makes that tunnel the client end
 * of a TLS pool pair. It then visits the site and reads the outcome from the replies and, once the
 * loop is done, from the trace and access logs. The other two call newTLSResolver directly, for
 * rules it must turn down and for an ACME site. Certificates, rules, loop and log access come from
 * the SiteTest fixture.
 */
#include "modules/resolver/tls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "site_fixture.h"
#include "support/testcerts.h"

namespace qrytide::resolver {
namespace {

using platform::Task;
using testing::PoolPair;

class TLSResolverTest : public SiteTest {
 public:
  // Trusts the fixture's CA, so the site's own certificate passes and a refused handshake points
  // to the name sent.
  platform::TlsClientConfig client(std::string sni) const {
    return {.serverName = std::move(sni), .alpn = {"http/1.1"}, .caFile = ca.caFile()};
  }
};

TEST_F(TLSResolverTest, AKeyPairSiteServesItsOwnNameOnly) {
  writeKeyPair("pair.test");
  auto rule = siteRule("pair.test", [](auto& r) {
    r.CA = "certs/pair.test/ca.pem", r.PrivateKey = "certs/pair.test/key.pem", r.Redirect = true;
  });
  const auto flow = tcpFlow("pair.test", 443);
  // The coroutine takes its state as parameters, which live in its frame; captures would live only
  // in the closure object.
  loop.run([](platform::Executor ex, HttpRule rule, tunnel::Flow flow, TLSResolverTest* t) -> Task<void> {
    auto table = std::make_shared<FlowTable>();
    auto tunnel = std::make_shared<Tunnel>(ex, table);
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    std::vector<PortRule> ports;
    std::vector<HttpRule> https{rule};
    CO_ASSERT_TRUE((co_await tunnel->Init(ports, https)).has_value());
    // The tunnel resolves streams at the client end, so visits go through the flows that Init has
    // just registered.
    testing::PoolPairOptions options{.clientResolver = tunnel};
    auto pair = co_await PoolPair::overTls(ex, options);
    CO_ASSERT_TRUE(pair.has_value());

    // The name as stored: served, as a request that came over TLS (so the
    // HTTPS redirect of the rule lets it through).
    std::optional<platform::TlsClientConfig> own = t->client("pair.test");
    // The visitor address has a port, but the access line checked below shows the host alone.
    auto served = co_await testing::fetch(**pair, flow, "/", "203.0.113.9:1", own);
    EXPECT_EQ(served.status, 200) << served.raw.substr(0, 300);
    EXPECT_NE(served.body.find("Your tunnel is working!"), std::string::npos);
    // Over plain HTTP the same rule redirects to HTTPS.
    auto plain = co_await testing::fetch(**pair, tcpFlow("pair.test", 80), "/x");
    EXPECT_EQ(plain.status, 301);
    EXPECT_EQ(plain.location(), "https://pair.test/x");

    // Another letter case, another name and no name at all are refused in
    // the handshake.
    for (std::string sni : {"Pair.Test", "other.test", ""}) {
      SCOPED_TRACE(sni);
      auto cfg = t->client(sni);
      // Without a name the client has nothing to compare the certificate with, so its own check is
      // switched off and the refusal has to come from the site's side.
      if (sni.empty()) cfg.insecure = true;
      auto refused = co_await testing::visit(**pair, flow, "", cfg);
      EXPECT_FALSE(refused.has_value());
    }
    co_await (*pair)->release();
    table->releaseFlows();
  }(loop.executor(), rule, flow, this));
  const std::string log = traceLog(), access = accessLog();
  EXPECT_NE(log.find("[DEBUG] [tls-custom-clientHello]: pair.test\n"), std::string::npos);
  EXPECT_NE(log.find("[WARN] [tls-custom-clietnHello]: no match for Pair.Test\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] [tls-custom-clietnHello]: no match for other.test\n"), std::string::npos);
  // The empty name leaves nothing after "for ", so the match is on the space followed directly by
  // the line end.
  EXPECT_NE(log.find("[WARN] [tls-custom-clietnHello]: no match for \n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] [tls-serveHTTP]: finished processing chain\n"), std::string::npos);
  EXPECT_NE(access.find("[203.0.113.9] [tls]: tcp:pair.test:443\n"), std::string::npos) << access;
}

TEST_F(TLSResolverTest, KeyPairsThatCannotBeReadGiveNoResolver) {
  writeKeyPair("pair.test");
  testing::TempDir outside;
  auto leaf = ca.issue({"pair.test"});
  // The file named ca.pem gets the leaf certificate: the rule's CA field points to the certificate
  // to serve, not to an authority.
  testing::writeFile(outside.file("ca.pem"), leaf->certificatePem());
  testing::writeFile(outside.file("key.pem"), leaf->privateKeyPem());
  const std::string key = "certs/pair.test/key.pem";
  // This path leads to files that exist and can be read, so these cases fail on the path rule and
  // not on a missing file.
  const std::string up = std::filesystem::relative(outside.path(), dir.path()).string();
  struct Case {
    const char* name;
    std::string ca, privateKey;
    std::string error;  // after "error loading certificate and key - "; "*" for any load error
  };
  // Each row spoils one of the two paths and keeps the other good. For example,
  // certs/../../key.pem goes down one folder and up two, which ends one above the configuration
  // folder.
  const Case cases[] = {
      {"an absolute path", outside.file("ca.pem"), key, "path \"" + outside.file("ca.pem") + "\" is absolute"},
      {"a path out of the folder", up + "/ca.pem", key, "path \"" + up + "/ca.pem\" leaves the configuration folder"},
      {"a key out of the folder", "certs/pair.test/ca.pem", "certs/../../key.pem",
       "path \"certs/../../key.pem\" leaves the configuration folder"},
      {"a missing certificate", "certs/none/ca.pem", key, "*"},
      {"a key that is no key", "certs/pair.test/ca.pem", "certs/pair.test/ca.pem", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = siteRule("pair.test", [&](auto& r) { r.CA = c.ca, r.PrivateKey = c.privateKey; });
    auto made = loop.run(newTLSResolver(loop.executor(), rule));
    ASSERT_FALSE(made.has_value());
    const std::string prefix = "error loading certificate and key - ";
    const std::string message = made.error().message();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    // For "*" only the prefix is fixed, and the text after it is left open.
    if (c.error != "*") {
      EXPECT_EQ(message.substr(prefix.size()), c.error);
    }
    // The trace line has a prefix of its own before the same detail, so the prefix of the returned
    // error is cut off first.
    EXPECT_NE(traceLog().find("[ERROR] Error: loading certificates - " + message.substr(prefix.size()) + "\n"),
              std::string::npos);
  }
  // A TLS port alone brings neither a key pair nor ACME, so there is no certificate to answer
  // with.
  auto none = loop.run(newTLSResolver(loop.executor(), siteRule("plain.test", [](auto& r) { r.TLS = 8443; })));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "http service fields/properties don't indicate TLS support");
}

TEST_F(TLSResolverTest, AnAcmeSiteJoinsTheCertificateConfigurationAndOffersHttpFirst) {
  loop.run([](platform::Executor ex) -> Task<void> {
    auto made = co_await newTLSResolver(ex, siteRule("Acme.Test", [](auto& r) { r.UseLetsEnc = true; }));
    CO_ASSERT_TRUE(made.has_value());
    // The order is part of the check: acme-tls/1, the protocol of the ACME TLS-ALPN challenge,
    // comes after http/1.1.
    EXPECT_EQ((*made)->tlsConfig().alpn, (std::vector<std::string>{"http/1.1", "acme-tls/1"}));
    CO_ASSERT_TRUE(acme::CertConfig() != nullptr);
    // The domain was given as Acme.Test and is found here in lower case, while the flow below
    // keeps the case as stored.
    EXPECT_TRUE(acme::CertConfig()->domainList().Exists("acme.test"));
    EXPECT_EQ((*made)->flow().TupleString(), "tcp:Acme.Test:443");
    (void)(*made)->Close();
    co_return;
  }(loop.executor()));
}

}  // namespace
}  // namespace qrytide::resolver
