/*
 * Checks how a Config obtains, stores, serves, renews and refuses certificates, along with the
 * domain list and the domain name check. ConfigTest puts an HTTP server and a TLS listener on one
 * loop and answers both through `cfg`, so a handshake can start an order whose validations come
 * back to the same fixture. Defaults() is process-wide: tests fill it before Init(), which builds
 * the issuer list, and the destructor restores it. Each test has its own storage folder, and a
 * second Config on that folder plays a restarted process.
 */
#include "certloom/config.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "certloom/ssc.h"
#include "platform/http/server.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/challenge_responder.h"
#include "support/pebble.h"
#include "support/temp_dir.h"

namespace qrytide::certloom {
namespace {

namespace p = platform;
namespace http = platform::http;
using namespace std::chrono_literals;
using testing::Pebble;

std::string message(const p::Error& e) { return e.message(); }

TEST(DomainListTest, NamesAreLowerCasedOnInsertionAndLookup) {
  struct Case {
    std::vector<std::string> add;
    std::string ask;
    bool found;
  } cases[] = {
      {{"Mixed.Example.TEST"}, "mixed.example.test", true},
      {{"lower.test"}, "LOWER.Test", true},
      {{"a.test"}, "b.test", false},
      {{}, "a.test", false},
  };
  for (const auto& c : cases) {
    DomainList list;
    list.Add(c.add);
    EXPECT_EQ(list.Exists(c.ask), c.found) << c.ask;
  }
  // Names given to the constructor are folded like added ones. Add() extends the list, while Set()
  // replaces it, so an empty Set() clears it.
  DomainList list({"One.test", "two.test"});
  list.Add({"Three.test"});
  EXPECT_TRUE(list.Exists("one.test") && list.Exists("two.test") && list.Exists("three.test"));
  list.Set({"Four.test"});
  EXPECT_FALSE(list.Exists("one.test"));
  EXPECT_TRUE(list.Exists("four.test"));
  list.Set({});
  EXPECT_FALSE(list.Exists("four.test"));
}

TEST(DomainNameTest, OnlyDnsNamesMayBecomeFolderNames) {
  // A wildcard is accepted as the whole first label, and underscores pass although host names
  // proper do not have them.
  for (std::string good : {"a.test", "x", "*.wild.test", "under_score.test", "a-b.c1.test"}) {
    EXPECT_TRUE(validDomainName(good)) << good;
  }
  // These cover path tricks, empty labels, hyphens at a label's edge, misplaced wildcards, a port,
  // and a label of 64 characters where DNS allows 63.
  for (std::string bad : std::vector<std::string>{"", "..", "../etc", "a/b.test", "a..b", ".a", "a.", "-a.test", "a-.test", "a b.test",
                          "*", "a.*.test", std::string(64, 'a') + ".test", "127.0.0.1:80"}) {
    EXPECT_FALSE(validDomainName(bad)) << bad;
  }
}

// A loop with an HTTP server on the HTTP-01 port and a TLS listener on the
// TLS-ALPN-01 port, both answering through the test's Config.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // Taken before the test body can change anything, so that the destructor can undo it for the
    // tests that follow.
    savedDefaults_ = Defaults();
    auto handler = http::handlerFunc([this](http::ResponseWriter& w, http::Request& r) -> p::Task<p::Status> {
      if (r.url.path.starts_with("/.well-known/acme-challenge/")) ++challengeRequests;
      // As a tunnel's host rewrite would leave it.
      if (rewriteHost) r.host = rewriteHost(r.host);
      // The copy keeps this Config alive while the coroutine is suspended, even if the test puts
      // another one into `cfg` meanwhile.
      auto c = cfg;
      if (!c || !co_await c->ServeHTTPMagic(w, r)) w.writeHeader(404);
      co_return p::ok();
    });
    responder_.emplace(loop_, handler, [this] {
      auto config = cfg ? cfg->TLSConfig() : p::TlsServerConfig{};
      // Ordinary clients settle on http/1.1. The ACME protocol has to be offered as well, or the
      // authority's TLS-ALPN-01 handshakes would find no protocol in common.
      config.alpn = {"http/1.1", std::string(kAcmeTlsAlpn)};
      return config;
    });
  }

  ~ConfigTest() override {
    rewriteHost = nullptr;
    responder_->close();
    loop_.settle();
    // Restored last, so that work finishing inside settle() still sees the test's settings. This
    // also drops hooks in Defaults() that captured the fixture.
    Defaults() = savedDefaults_;
  }

  Pebble::Options pebbleOptions() const {
    return {.httpPort = responder_->httpPort(), .tlsPort = responder_->tlsPort()};
  }

  // The process-wide ACME settings for these directories, then a Config.
  std::shared_ptr<Config> makeConfig(const Pebble& pebble, std::vector<std::string> directories,
                                     std::vector<std::string> domains, std::vector<std::string> challenges = {}) {
    Defaults().acme.directories = std::move(directories);
    Defaults().acme.caFile = pebble.caFile();
    // An empty list leaves the challenge setting as it is. The assignments come before Init(),
    // because that is where the issuers are made.
    if (!challenges.empty()) Defaults().acme.challenges = std::move(challenges);
    auto c = Config::NewConfigEx(storage.str(), "", "", domains, false);
    c->Init();
    return c;
  }

  // A handshake with the test listener as a client trusting `rootPem`: the
  // leaf's serial number, or the handshake's error.
  p::Task<p::Result<std::string>> handshake(std::string name, std::string rootPem) {
    // Lives in the coroutine's frame, so the root file exists until the handshake is over.
    testing::TempDir dir;
    testing::writeFile(dir.file("root.pem"), rootPem);
    QRY_CO_TRY(auto tcp, co_await p::dialTcp(responder_->tlsAddress(), 5000ms));
    // (Named first: g++ 12 mangles braced temporaries passed to a coroutine.)
    p::TlsClientConfig client{.serverName = name, .caFile = dir.file("root.pem")};
    QRY_CO_TRY(auto tls, co_await p::tlsClient(tcp, std::move(client)));
    (void)tls->close();
    // The client verified the chain; the leaf it saw is the cached one.
    QRY_CO_TRY(auto cert, co_await cfg->GetCertificate(name));
    co_return p::ParsedCertificate::of(cert->leaf()).serialHex();
  }

  template <class T>
  T run(p::Task<T> task) {
    // Handshakes, the listener that serves them and the authority's validations all advance on
    // this one loop.
    return loop_.run(std::move(task));
  }

  testing::TempDir storage;
  std::shared_ptr<Config> cfg;
  int challengeRequests = 0;
  std::function<std::string(std::string)> rewriteHost;
  std::vector<p::ClientHello> hellos;
  // Declared after cfg: the loop and its parked tasks go first.
  testing::TestLoop loop_;

 private:
  ManagerDefaults savedDefaults_;
  // Declared last and therefore destroyed first, before the loop it was built on.
  std::optional<testing::ChallengeResponder> responder_;
};

TEST_F(ConfigTest, InitBuildsTheIssuerListOnce) {
  struct Case {
    std::string ssc;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"acme-v02.api.letsencrypt.org-directory", "acme.zerossl.com-v2-dv90"}},
      {"self-signed-certificate",
       {"acme-v02.api.letsencrypt.org-directory", "acme.zerossl.com-v2-dv90", std::string(kSscIssuerKey)}},
  };
  for (const auto& c : cases) {
    // Back to the built-in settings for each case; the expected keys are those of the two default
    // directories.
    Defaults().acme = AcmeSettings{};
    auto config = Config::NewConfigEx(storage.str(), "", c.ssc, {}, false);
    EXPECT_TRUE(config->issuers().empty());
    config->Init();
    // A copy of the list, taken so that the pointers can be compared after the second Init().
    // Equal keys alone would not show that the issuers are the same objects.
    auto first = config->issuers();
    config->Init();
    ASSERT_EQ(config->issuers().size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(first[i]->IssuerKey(), c.keys[i]);
      EXPECT_EQ(config->issuers()[i], first[i]) << "a second Init built issuers anew";
    }
  }
  // Nothing was written: folders appear on first write only.
  EXPECT_TRUE(std::filesystem::is_empty(storage.str()));
}

TEST_F(ConfigTest, NamesOutsideTheListAndInvalidNamesAreRefusedWithoutAnOrder) {
  // The refusals below come before any order, so nothing has to listen at this address.
  Defaults().acme.directories = {"https://127.0.0.1:1/dir"};
  cfg = Config::NewConfigEx(storage.str(), "", "", {"allowed.test"}, false);
  cfg->Init();
  auto lookup = cfg->TLSConfig().certificate;
  // Three ways to be turned away: a name outside the list, no server name at all, and a validation
  // hello for a name that is on the list.
  p::ClientHello other{.serverName = "Other.Test"}, none{}, validation{.serverName = "allowed.test", .alpn = {"acme-tls/1"}};
  auto refused = run(lookup(other));
  ASSERT_FALSE(refused);
  // The message keeps the client's spelling, although the list compares names in lower case.
  EXPECT_EQ(message(refused.error()), "Other.Test is not in domainList");
  for (std::string bad : {"../../etc", "a/b"}) {
    auto r = run(cfg->GetCertificate(bad));
    ASSERT_FALSE(r);
    EXPECT_NE(message(r.error()).find("not a valid domain name"), std::string::npos) << message(r.error());
  }
  // Refused names leave nothing behind, however many a visitor makes up.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(run(cfg->GetCertificate(fmt::format("made-up-{}.test", i))));
  EXPECT_EQ(cfg->cachedNames(), 0u);
  auto noSni = run(lookup(none));
  EXPECT_FALSE(noSni);
  // A validation hello without a pending challenge gets nothing.
  auto alpn = run(lookup(validation));
  ASSERT_FALSE(alpn);
  EXPECT_NE(message(alpn.error()).find("no TLS-ALPN-01 challenge certificate"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(storage.str()));
}

TEST_F(ConfigTest, ConcurrentHandshakesShareOneOrderAndTheStoredCertificateOutlivesTheAuthority) {
  Pebble pebble(pebbleOptions());
  cfg = makeConfig(pebble, {pebble.directory()}, {"Shared.Cfg.Test"});
  // Validation requests arrive with the Host a tunnel would pass on.
  rewriteHost = [](std::string host) {
    // Turns "shared.cfg.test" into "SHARED.CFG.TEST:80", so finding the challenge has to ignore
    // case and port. The lambda takes unsigned char because toupper() is undefined for negative
    // values.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
    return host + ":80";
  };

  std::vector<p::Result<std::string>> serials = run([&]() -> p::Task<std::vector<p::Result<std::string>>> {
    // Sized up front: the completion callbacks keep references to these elements, so the vector
    // must not grow afterwards.
    std::vector<testing::Started<p::Result<std::string>>> started(8);
    auto ex = co_await boost::asio::this_coro::executor;
    for (auto& s : started) {
      // The eight handshakes are all started before the first is awaited, so they overlap while no
      // certificate exists yet.
      boost::asio::co_spawn(ex, handshake("shared.cfg.test", pebble.rootPem()),
                            [&s](std::exception_ptr, p::Result<std::string> r) { s.value = std::move(r); });
    }
    std::vector<p::Result<std::string>> out;
    for (auto& s : started) out.push_back(co_await s.wait());
    co_return out;
  }());
  for (const auto& s : serials) {
    ASSERT_TRUE(s) << message(s.error());
    // One serial number for everyone means that the later handshakes waited for the first order's
    // certificate.
    EXPECT_EQ(*s, *serials[0]);
  }
  // One order: three validations of its one authorization.
  EXPECT_EQ(challengeRequests, 3);
  EXPECT_NE(cfg->domainIssuerOf("SHARED.cfg.test"), nullptr) << "a successful issuer stays recorded";

  // Kept 0600 in 0700 folders.
  auto folder = storage.file("certificates/" + cfg->issuers()[0]->IssuerKey() + "/shared.cfg.test");
  for (auto [path, mode] : {std::pair{folder, 0700u}, {folder + "/shared.cfg.test.crt", 0600u},
                            {folder + "/shared.cfg.test.key", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  // A second configuration on the storage serves the stored certificate
  // without the authority.
  pebble.stop();
  auto root = pebble.rootPem();
  // The new Config starts with nothing in memory and the authority is stopped, so the old serial
  // number can only come from the storage.
  cfg = makeConfig(pebble, {pebble.directory()}, {"shared.cfg.test"});
  auto again = run(handshake("shared.cfg.test", root));
  ASSERT_TRUE(again) << message(again.error());
  EXPECT_EQ(*again, *serials[0]);
}

TEST_F(ConfigTest, TheNextIssuerIssuesAfterARefusingOneOverTlsAlpn) {
  auto options = pebbleOptions();
  options.requireEab = true;
  Pebble pebble(options);
  // Binding a free port and closing it again yields an address where connections are refused,
  // which makes the first issuer fail quickly.
  auto closed = p::listenTcp(run([]() -> p::Task<p::Executor> { co_return co_await boost::asio::this_coro::executor; }()),
                             "127.0.0.1:0");
  std::string refusing = "https://" + (*closed)->address() + "/dir";
  (void)(*closed)->close();
  // The binding is filed under pebble's directory alone; without it the second issuer would fail
  // too.
  Defaults().acme.eab[pebble.directory()] = {Pebble::kEabKeyId, Pebble::kEabHmacKey};
  cfg = makeConfig(pebble, {refusing, pebble.directory()}, {"alpn.cfg.test"}, {std::string(kTlsAlpn01)});
  auto serial = run(handshake("alpn.cfg.test", pebble.rootPem()));
  ASSERT_TRUE(serial) << message(serial.error());
  EXPECT_EQ(challengeRequests, 0);
  auto issuer = cfg->domainIssuerOf("alpn.cfg.test");
  ASSERT_NE(issuer, nullptr);
  // The recorded issuer is the second in the list, so the failed first attempt was not kept as the
  // choice for this name.
  EXPECT_EQ(issuer->directory(), pebble.directory());
}

TEST_F(ConfigTest, ANameTooLongForACommonNameIsIssuedOverEitherChallenge) {
  Pebble pebble(pebbleOptions());
  for (auto challenge : {kHttp01, kTlsAlpn01}) {
    SCOPED_TRACE(challenge);
    // The names are 77 and 81 characters long, over the 64 an X.509 common name may have, while
    // the 60-character label stays within DNS's 63.
    const std::string name = std::string(60, 'n') + "." + std::string(challenge) + ".cfg.test";
    cfg = makeConfig(pebble, {pebble.directory()}, {name}, {std::string(challenge)});
    auto serial = run(handshake(name, pebble.rootPem()));
    ASSERT_TRUE(serial) << message(serial.error());
    auto cert = run(cfg->GetCertificate(name));
    ASSERT_TRUE(cert);
    auto leaf = p::ParsedCertificate::of((*cert)->leaf());
    // The full name has to appear among the alternative names, which is where clients look for it.
    EXPECT_EQ(leaf.altNames().dns, std::vector<std::string>{name});
  }
}

// Counts and drops connections until accept() fails, which is what closing the listener brings
// about. The shared pointer keeps the listener alive across the waits; `connections` is borrowed
// and has to outlive the loop.
p::Task<void> acceptAndClose(std::shared_ptr<p::TcpListener> listener, int* connections) {
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    ++*connections;
    (void)(*conn)->close();
  }
}

TEST_F(ConfigTest, AFailedIssuanceBacksOffWithTheLastError) {
  // Two "authorities" that count their connections and close them: both
  // issuers fail.
  auto ex = run([]() -> p::Task<p::Executor> { co_return co_await boost::asio::this_coro::executor; }());
  std::vector<std::shared_ptr<p::TcpListener>> cas;
  // Has both elements from the start, because acceptAndClose() keeps pointers into it.
  std::vector<int> connections(2, 0);
  Defaults().acme.directories.clear();
  for (int i = 0; i < 2; ++i) {
    // These ports accept TCP and then hang up, so the issuers fail during TLS, and each attempt
    // leaves a count behind.
    cas.push_back(p::listenTcp(ex, "127.0.0.1:0").value());
    Defaults().acme.directories.push_back("https://" + cas.back()->address() + "/dir");
  }
  cfg = Config::NewConfigEx(storage.str(), "", "", {"fail.cfg.test"}, false);
  cfg->Init();
  auto first = run([&]() -> p::Task<p::Result<p::CertificatePtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) boost::asio::co_spawn(ex, acceptAndClose(cas[i], &connections[i]), boost::asio::detached);
    // Asked with a port here and without one below. The error names the bare host, and the second
    // lookup has to meet the same back-off.
    co_return co_await cfg->GetCertificate("fail.cfg.test:443");
  }());
  ASSERT_FALSE(first);
  EXPECT_NE(message(first.error()).find("obtaining a certificate for fail.cfg.test"), std::string::npos)
      << message(first.error());
  auto seen = connections;
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0) << "the second issuer was not tried";
  auto second = run(cfg->GetCertificate("fail.cfg.test"));
  ASSERT_FALSE(second);
  EXPECT_EQ(message(second.error()), message(first.error()));
  // Unchanged counts show that the repeated error came from the record of the first failure and
  // not from another round of attempts.
  EXPECT_EQ(connections, seen) << "a new order within the back-off";
  EXPECT_EQ(cfg->domainIssuerOf("fail.cfg.test"), nullptr) << "a failed issuer stays recorded";
  for (auto& ca : cas) (void)ca->close();
}

TEST_F(ConfigTest, ACertificateInItsRenewalWindowIsServedWhileItRenews) {
  auto options = pebbleOptions();
  options.certificateValidityPeriod = 12;
  Pebble pebble(options);
  cfg = makeConfig(pebble, {pebble.directory()}, {"renew.cfg.test"});
  auto first = run(handshake("renew.cfg.test", pebble.rootPem()));
  ASSERT_TRUE(first) << message(first.error());
  // Wait for the last third of the 12 s lifetime, handshaking meanwhile.
  auto renewed = run([&]() -> p::Task<p::Result<std::string>> {
    // The window opens after about 8 of the 12 seconds, so 20 seconds leave room for the renewal
    // itself.
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < giveUp) {
      auto serial = co_await handshake("renew.cfg.test", pebble.rootPem());
      // A failed handshake ends the wait at once: the old certificate has to be served without a
      // gap until the new one takes over.
      if (!serial) co_return serial;
      if (*serial != *first) co_return serial;
      co_await testing::sleepFor(500ms);
    }
    co_return p::fail("not renewed");
  }());
  ASSERT_TRUE(renewed) << message(renewed.error());
  EXPECT_NE(*renewed, *first);
}

TEST_F(ConfigTest, TheMaintenanceTaskRenewsWithoutLookups) {
  // The window is about 4 seconds long, so at this interval the task gets many chances inside it.
  Defaults().maintenanceInterval = 250ms;
  // Supplies the test's own loop for the maintenance work, so that it can advance while run()
  // drives the waiting below.
  Defaults().maintenanceLoop = [this] { return loop_.executor(); };
  auto options = pebbleOptions();
  options.certificateValidityPeriod = 12;
  Pebble pebble(options);
  cfg = makeConfig(pebble, {pebble.directory()}, {"maintained.cfg.test"});
  auto first = run(handshake("maintained.cfg.test", pebble.rootPem()));
  ASSERT_TRUE(first) << message(first.error());
  auto stored = storage.file("certificates/" + cfg->issuers()[0]->IssuerKey() +
                             "/maintained.cfg.test/maintained.cfg.test.crt");
  auto firstPem = testing::readFile(stored);
  // No handshake or query meanwhile: only the maintenance task can renew.
  bool renewed = run([&]() -> p::Task<bool> {
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < giveUp) {
      co_await testing::sleepFor(250ms);
      // Reading the file asks nothing of the Config, so the check cannot set off the renewal it is
      // waiting for.
      if (testing::readFile(stored) != firstPem) co_return true;
    }
    co_return false;
  }());
  ASSERT_TRUE(renewed) << "the stored certificate was not renewed";
  auto now = run(handshake("maintained.cfg.test", pebble.rootPem()));
  ASSERT_TRUE(now) << message(now.error());
  // Storing the new certificate is not enough; the copy in memory has to be replaced as well.
  EXPECT_NE(*now, *first) << "the renewed certificate is not the one served";
}

TEST_F(ConfigTest, AnExpiredCertificateIsNeverServed) {
  auto options = pebbleOptions();
  options.certificateValidityPeriod = 3;
  Pebble pebble(options);
  cfg = makeConfig(pebble, {pebble.directory()}, {"expiring.cfg.test"});
  auto cert = run(cfg->GetCertificate("expiring.cfg.test"));
  ASSERT_TRUE(cert) << message(cert.error());
  // Taken from the certificate itself, so the wait below follows the real end date and not an
  // estimate from the 3-second setting.
  auto notAfter = (*cert)->notAfter();
  // Renewal cannot succeed: the authority is gone.
  pebble.stop();
  run([&]() -> p::Task<void> {
    while (std::chrono::system_clock::now() <= notAfter + 500ms) co_await testing::sleepFor(100ms);
  }());
  // The cached copy, and then the stored copy for a second configuration on
  // the same storage, are both past their end: a failure, not the old leaf.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto again = run(cfg->GetCertificate("expiring.cfg.test"));
    ASSERT_FALSE(again) << "served a certificate that ended at " << p::Time::fromChrono(notAfter).string();
    // The failure has to come from trying to obtain a new certificate, which shows that the
    // expired one was rejected first.
    EXPECT_NE(message(again.error()).find("obtaining a certificate for expiring.cfg.test"), std::string::npos)
        << message(again.error());
    // Prepares round 1: this Config has an empty memory, so its lookup meets the expired copy in
    // the storage.
    cfg = makeConfig(pebble, {pebble.directory()}, {"expiring.cfg.test"});
  }
}

}  // namespace
}  // namespace qrytide::certloom
