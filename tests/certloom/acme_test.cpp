/*
 * Drives the ACME issuer through orders against a pebble process and against small scripted
 * directories served by the fixture, and checks a few answers that need no authority. AcmeTest
 * puts everything on one loop: run() drives the issuer's task while the responder on the same loop
 * answers validations, reading `issuer` at each request. A test therefore makes its Pebble from
 * pebbleOptions(), assigns `issuer` and then calls issue(). The hooks `onHttp`, `serve` and
 * `wrongAnswer` act in the middle of an issuance, and the two functions capture the test's locals.
 */
#include "certloom/acme.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/base64.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/tcp.h"
#include "platform/x509_build.h"
#include "support/async.h"
#include "support/challenge_responder.h"
#include "support/command.h"
#include "support/http_recorder.h"
#include "support/pebble.h"
#include "support/temp_dir.h"
#include "support/testcerts.h"
#include "support/text.h"

namespace qrytide::certloom {
namespace {

namespace p = platform;
namespace http = platform::http;
using namespace std::chrono_literals;
using testing::Pebble;

using testing::contains;

struct Csr {
  p::PrivateKey key;
  p::CertificateRequest request;
};

// `names` must not be empty, since the first one becomes the common name. It is repeated among the
// alternative names, which carry the whole list, and that list is what expectIssued compares.
Csr makeCsr(const std::vector<std::string>& names) {
  auto key = p::PrivateKey::generateP256().value();
  auto der = p::createCertificateRequest({.subject = {.commonName = names.front()}, .altNames = {.dns = names}}, key);
  return {key, p::CertificateRequest::fromDer(der.value()).value()};
}

// The PEM blocks of a chain, in order.
std::vector<std::string> pemBlocks(const std::string& chain) {
  std::vector<std::string> blocks;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t at = 0;;) {
    auto begin = chain.find("-----BEGIN CERTIFICATE-----", at);
    if (begin == std::string::npos) break;
    auto end = chain.find(kEnd, begin);
    blocks.push_back(chain.substr(begin, end + kEnd.size() - begin) + "\n");
    // The next search starts behind this END line, so each block is taken once and the text
    // between blocks is dropped.
    at = end + kEnd.size();
  }
  return blocks;
}

// Checks that the chain verifies to the root and that its leaf carries
// exactly `names`.
void expectIssued(const std::string& chain, const std::string& rootPem, std::vector<std::string> names) {
  auto blocks = pemBlocks(chain);
  // One leaf and at least one intermediate. The assertion also guards blocks[0] below; being
  // fatal, it leaves this helper but not the test that called it.
  ASSERT_GE(blocks.size(), 2u) << chain;
  testing::TempDir dir;
  testing::writeFile(dir.file("root.pem"), rootPem);
  testing::writeFile(dir.file("leaf.pem"), blocks[0]);
  // The rest of the chain goes in as untrusted: openssl may build a path with these certificates,
  // but the path has to end at the authority's root.
  std::string rest;
  for (std::size_t i = 1; i < blocks.size(); ++i) rest += blocks[i];
  testing::writeFile(dir.file("chain.pem"), rest);
  auto out = testing::runShell("openssl verify -CAfile " + dir.file("root.pem") + " -untrusted " +
                               dir.file("chain.pem") + " " + dir.file("leaf.pem") + " 2>&1");
  EXPECT_TRUE(contains(out, ": OK")) << out;
  auto leaf = p::ParsedCertificate::fromPem(blocks[0]).value();
  auto got = leaf.altNames();
  // The order of alternative names carries no meaning, so both sides are sorted before they are
  // compared.
  std::sort(got.dns.begin(), got.dns.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(got.dns, names);
  EXPECT_TRUE(got.ips.empty() && got.emails.empty() && got.uris.empty());
}

// The directory of an authority of our own at `base` (/nonce, /acct, /order).
std::string fakeDirectory(const std::string& base, const std::string& more = "") {
  // `more` is pasted in just before the closing brace, so it has to bring its own leading comma,
  // as in ,"renewalInfo":"...".
  return R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/acct","newOrder":")" + base +
         R"(/order")" + more + "}";
}

// (Replies are built into named strings before they are written: g++ 12
// mishandles temporaries alive across a co_await.)

// A loop with the test's HTTP-01 and TLS-ALPN-01 responders on loopback
// ports, answering for `issuer` and recording what the authority asked.
class AcmeTest : public ::testing::Test {
 protected:
  AcmeTest() {
    // The handler reads the fixture's members on every request, which lets a test assign `issuer`
    // and the hooks after construction.
    auto handler = http::handlerFunc([this](http::ResponseWriter& w, http::Request& r) -> p::Task<p::Status> {
      // A request that `serve` answers ends here and does not show up in httpSeen; one it declines
      // goes on as an ordinary challenge request.
      if (serve && co_await serve(w, r)) co_return p::ok();
      httpSeen.push_back(r.host + " " + r.url.path);
      // Runs after the request is recorded and before it is answered, so the authority is still
      // waiting for this validation when the hook acts.
      if (onHttp) onHttp();
      if (wrongAnswer) {
        // A key authorization is the token, a dot and the account key's thumbprint. For a path
        // ending in /tok this answers "tok.wrong": the right token with a thumbprint that cannot
        // match.
        std::string wrong = std::string(r.url.path.substr(r.url.path.rfind('/') + 1)) + ".wrong";
        co_return co_await w.write(wrong);
      }
      // A false result means the issuer wrote nothing, so the response is still free to become a
      // 404.
      if (!issuer || !co_await issuer->HandleHTTPChallenge(w, r)) w.writeHeader(404);
      co_return p::ok();
    });
    responder_.emplace(loop_, handler, [this] {
      return p::TlsServerConfig{
          .certificate = [this](const p::ClientHello& hello) -> p::Task<p::Result<p::CertificatePtr>> {
            // Recorded before the lookup, so a hello that gets no certificate is counted as well.
            hellos.push_back(hello);
            p::CertificatePtr cert = issuer ? issuer->TLSALPNCertificate(hello) : nullptr;
            // A null certificate becomes an error, which ends the handshake instead of passing a
            // null pointer on to TLS.
            if (!cert) co_return p::fail("no challenge certificate");
            co_return cert;
          },
          .alpn = {std::string(kAcmeTlsAlpn)}};
    });
  }

  ~AcmeTest() override {
    // Late validations must not reach the test's hooks: their captures are gone.
    onHttp = nullptr;
    // Both hooks are cleared before close() and settle(), because handlers still in flight may run
    // while the loop is settling.
    serve = nullptr;
    responder_->close();
    loop_.settle();
  }

  std::string httpAddress() const { return responder_->httpAddress(); }

  // Points pebble's validations at the responder's loopback ports, in place of the standard 80 and
  // 443 that a test process usually cannot bind.
  Pebble::Options pebbleOptions() const {
    return {.httpPort = responder_->httpPort(), .tlsPort = responder_->tlsPort()};
  }

  // An issuer for the pebble's directory, its account under `storage`.
  std::shared_ptr<AcmeIssuer> makeIssuer(const Pebble& pebble, AcmeSettings settings = {},
                                         std::string email = "") {
    // The directory and CA file always come from the pebble and replace whatever the caller set;
    // the other settings, such as challenges or eab, pass through.
    settings.directories = {pebble.directory()};
    settings.caFile = pebble.caFile();
    return std::make_shared<AcmeIssuer>(std::move(settings), pebble.directory(), storage.str(), std::move(email));
  }

  // Each call makes a new key and request. The request is a local that the task can use
  // throughout, because run() does not return before the task has finished.
  p::Result<IssuedCertificate> issue(const std::vector<std::string>& names) {
    auto csr = makeCsr(names);
    return run(issuer->Issue({}, csr.request));
  }

  template <class T>
  T run(p::Task<T> task) {
    // The responder lives on this loop too, so validations are answered while the task is being
    // driven. Calling the issuer outside run() would leave nobody to answer them.
    return loop_.run(std::move(task));
  }

  std::size_t challengeRequests() const {
    // httpSeen holds each request that reached the ordinary path, so the count keeps to the
    // challenge paths.
    return std::count_if(httpSeen.begin(), httpSeen.end(),
                         [](const std::string& s) { return contains(s, "/.well-known/acme-challenge/"); });
  }

  testing::TempDir storage;
  std::shared_ptr<AcmeIssuer> issuer;
  std::vector<std::string> httpSeen;  // "host path" of every request
  std::vector<p::ClientHello> hellos;
  bool wrongAnswer = false;
  std::function<void()> onHttp;
  // Answers requests of its own before the challenge responder (true: answered).
  std::function<p::Task<bool>(http::ResponseWriter&, http::Request&)> serve;

 private:
  // Members are destroyed in reverse order: the responder goes before the loop it was built on,
  // and the public members above, which the handlers read, outlive both.
  testing::TestLoop loop_;
  std::optional<testing::ChallengeResponder> responder_;
};

TEST_F(AcmeTest, Http01CertificateAndOneAccountForTwoOrders) {
  Pebble pebble(pebbleOptions());
  issuer = makeIssuer(pebble, {}, "admin@example.com");
  std::vector<std::string> names{"a.acme.test", "www.a.acme.test"};
  auto cert = issue(names);
  ASSERT_TRUE(cert) << cert.error().message();
  expectIssued(cert->Certificate, pebble.rootPem(), names);
  // Three validations per authorization, each on its own host.
  EXPECT_EQ(challengeRequests(), 6u);
  // Half of the six requests carry the www name, so the other three belong to the bare one:
  // neither name was validated on the other's behalf.
  EXPECT_EQ(std::count_if(httpSeen.begin(), httpSeen.end(), [](auto& s) { return s.starts_with("www.a.acme.test"); }),
            3);

  // The account is kept 0600 in 0700 folders, one per directory.
  auto file = storage.file("acme/" + issuer->IssuerKey() + "/account.json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(storage.file("acme/" + issuer->IssuerKey()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto first = run(issuer->GetAccount({}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, "valid");
  EXPECT_EQ(first->contact, std::vector<std::string>{"mailto:admin@example.com"});

  // A second issuer on the same storage orders with the stored account.
  issuer = makeIssuer(pebble, {}, "admin@example.com");
  // This issuer object has no account in memory. If it registered a new key instead of loading the
  // stored one, the account URL compared below would differ.
  auto again = issue({"b.acme.test"});
  ASSERT_TRUE(again) << again.error().message();
  expectIssued(again->Certificate, pebble.rootPem(), {"b.acme.test"});
  auto second = run(issuer->GetAccount({}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->url, first->url);

  // Pebble keeps no certificate-renewal information.
  // (Resources are named first: g++ 12 mangles braced temporaries passed to a coroutine.)
  CertificateResource resource{.CertificatePEM = again->Certificate};
  auto info = run(issuer->GetRenewalInfo({}, resource));
  ASSERT_TRUE(info) << info.error().message();
  // No renewal information is a success without a value, not an error, so callers have to check
  // both levels.
  EXPECT_FALSE(info->has_value());
}

TEST_F(AcmeTest, TlsAlpn01Certificate) {
  Pebble pebble(pebbleOptions());
  AcmeSettings settings;
  // With TLS-ALPN-01 as the sole challenge type, any HTTP challenge request counted below would
  // mean the setting was ignored.
  settings.challenges = {std::string(kTlsAlpn01)};
  issuer = makeIssuer(pebble, settings);
  auto cert = issue({"alpn.acme.test"});
  ASSERT_TRUE(cert) << cert.error().message();
  expectIssued(cert->Certificate, pebble.rootPem(), {"alpn.acme.test"});
  EXPECT_EQ(challengeRequests(), 0u);
  // Three validations of one authorization. The assertion is fatal because hellos[0] is used at
  // the end.
  ASSERT_EQ(hellos.size(), 3u);
  for (const auto& h : hellos) {
    EXPECT_EQ(h.serverName, "alpn.acme.test");
    EXPECT_EQ(h.alpn, std::vector<std::string>{"acme-tls/1"});
  }
  // The validation is over: the certificate is gone.
  EXPECT_EQ(issuer->TLSALPNCertificate(hellos[0]), nullptr);
}

TEST_F(AcmeTest, ExternalAccountBinding) {
  auto options = pebbleOptions();
  options.requireEab = true;
  Pebble pebble(options);

  // No binding is configured here. The error has to name the directory, since an issuer's settings
  // may list several.
  issuer = makeIssuer(pebble);
  auto none = issue({"eab.acme.test"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(contains(none.error().message(), pebble.directory() + " requires an external account binding"))
      << none.error().message();

  struct Case {
    std::string hmacKey;
    bool issues;
  } cases[] = {
      // Another key of the same length: pebble refuses the binding's signature.
      {"AAAAZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W", false},
      {Pebble::kEabHmacKey, true},
  };
  // The cases share one storage folder and run in this order on purpose: whatever the refused
  // registration leaves behind must not stop the good key from registering next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hmacKey);
    AcmeSettings settings;
    settings.eab[pebble.directory()] = {.keyId = Pebble::kEabKeyId, .hmacKey = c.hmacKey};
    issuer = makeIssuer(pebble, settings);
    auto cert = issue({"eab.acme.test"});
    if (c.issues) {
      ASSERT_TRUE(cert) << cert.error().message();
      expectIssued(cert->Certificate, pebble.rootPem(), {"eab.acme.test"});
    } else {
      ASSERT_FALSE(cert);
      // The urn prefix shows that the authority's own problem document reached the caller, rather
      // than a refusal made up locally.
      EXPECT_TRUE(contains(cert.error().message(), "urn:ietf:params:acme:error:")) << cert.error().message();
    }
  }
}

TEST_F(AcmeTest, BadNoncesAreRetried) {
  auto options = pebbleOptions();
  // At 30 percent, eleven rejections in a row (the first try and ten retries, as counted in the
  // badNonce case below) happen to about two requests in a million, so the test is practically
  // stable.
  options.nonceRejectPercent = 30;
  Pebble pebble(options);
  issuer = makeIssuer(pebble);
  for (const char* name : {"n1.acme.test", "n2.acme.test"}) {
    auto cert = issue({name});
    ASSERT_TRUE(cert) << cert.error().message();
  }
}

TEST_F(AcmeTest, WrongKeyAuthorizationFailsWithTheProblemAndLeavesNothing) {
  Pebble pebble(pebbleOptions());
  issuer = makeIssuer(pebble);
  // From here on the responder answers each challenge with the right token and a wrong thumbprint,
  // so the authority reaches the host but refuses the proof.
  wrongAnswer = true;
  auto cert = issue({"wrong.acme.test"});
  ASSERT_FALSE(cert);
  // One message has to carry the name, the challenge type and the authority's problem type, which
  // is what tells an operator where to look.
  EXPECT_TRUE(contains(cert.error().message(), "acme: validating wrong.acme.test by http-01: urn:ietf:params:acme:error:"))
      << cert.error().message();
  ASSERT_FALSE(httpSeen.empty());

  // The token the authority asked for is no longer answered.
  auto seen = httpSeen.front();
  // An entry reads "host path", so the part after the space rebuilds the very URL the authority
  // asked for, token included.
  auto req = http::Request::make("GET", "http://wrong.acme.test" + seen.substr(seen.find(' ') + 1)).value();
  testing::ResponseRecorder w;
  EXPECT_FALSE(run(issuer->HandleHTTPChallenge(w, req)));
  // The recorder's code stays 0 until a status is written. Together with the empty body it shows
  // that the request was left to the caller.
  EXPECT_EQ(w.code, 0);
  EXPECT_TRUE(w.body.empty());
}

TEST_F(AcmeTest, AuthorityGoneMidOrderFailsAndAForgottenAccountIsRegisteredAgain) {
  Pebble pebble(pebbleOptions());
  issuer = makeIssuer(pebble);
  ASSERT_TRUE(issue({"before.acme.test"}));
  auto before = run(issuer->GetAccount({}));
  ASSERT_TRUE(before);

  // Killed during the first validation.
  onHttp = [&] {
    // The hook runs for each request and may run again once the process is gone. The check matters
    // because kill() with 0 or -1 would signal a whole process group or every process it may
    // reach.
    if (pebble.pid() > 0) ::kill(pebble.pid(), SIGKILL);
  };
  auto start = std::chrono::steady_clock::now();
  auto cert = issue({"killed.acme.test"});
  EXPECT_FALSE(cert);
  // Losing the authority has to end the order by its own error; sitting out the whole issuance
  // limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAcmeIssueLimit);
  // Cleared before the restart; otherwise the first validation from the new process would kill it
  // as well.
  onHttp = nullptr;

  // A new authority knows nothing of the stored account: a new issuer on the
  // same storage registers the key again and gets its certificate.
  pebble.restart();
  issuer = makeIssuer(pebble);
  auto after = issue({"after.acme.test"});
  ASSERT_TRUE(after) << after.error().message();
  expectIssued(after->Certificate, pebble.rootPem(), {"after.acme.test"});
  auto account = run(issuer->GetAccount({}));
  ASSERT_TRUE(account);
  // The old URL belonged to the killed authority. A different one shows that the issuer registered
  // again instead of reporting the stored account.
  EXPECT_NE(account->url, before->url);
}

TEST_F(AcmeTest, RevokedCertificateIsRevokedAtTheAuthority) {
  Pebble pebble(pebbleOptions());
  issuer = makeIssuer(pebble);
  auto cert = issue({"revoke.acme.test"});
  ASSERT_TRUE(cert) << cert.error().message();
  auto serial = p::ParsedCertificate::fromPem(cert->Certificate).value().serialHex();
  // Checked before the revocation too, so that the later "Revoked" can only be the effect of
  // Revoke().
  EXPECT_TRUE(contains(pebble.management("/cert-status-by-serial/" + serial), "\"Valid\""));
  // Revoke() gets a stored resource rather than the issue() result, so the certificate to revoke
  // is the one in this PEM text.
  CertificateResource resource{.SANs = {"revoke.acme.test"}, .CertificatePEM = cert->Certificate};
  auto revoked = run(issuer->Revoke({}, resource, 1));
  ASSERT_TRUE(revoked) << revoked.error().message();
  auto status = pebble.management("/cert-status-by-serial/" + serial);
  EXPECT_TRUE(contains(status, "\"Revoked\"")) << status;
}

TEST_F(AcmeTest, RenewalInfoIsAskedForByCertificateId) {
  // A directory of our own that offers renewal information; the leaf comes
  // from a CA that writes an authority key identifier.
  testing::TestCa ca;
  auto leaf = ca.issue({"ari.acme.test"});
  std::string base = "http://" + httpAddress();
  std::string asked;
  serve = [&](http::ResponseWriter& w, http::Request& r) -> p::Task<bool> {
    if (r.url.path == "/dir") {
      // This extra member is what sets the directory apart from pebble's in the first test, where
      // the answer held no value.
      std::string dir = fakeDirectory(base, R"(,"renewalInfo":")" + base + R"(/ari")");
      co_await w.write(dir);
      co_return true;
    }
    if (!r.url.path.starts_with("/ari/")) co_return false;
    // "/ari/" is five characters long, so what remains is the certificate identifier alone.
    asked = r.url.path.substr(5);
    co_await w.write(
        R"({"suggestedWindow":{"start":"2030-01-02T03:04:05Z","end":"2030-01-03T03:04:05Z"},"explanationURL":"https://x.test/why"})");
    co_return true;
  };
  AcmeSettings settings;
  settings.directories = {base + "/dir"};
  // Built by hand because makeIssuer() would put a pebble's directory and CA file in place of
  // these settings. The directory is plain http, so no CA file is needed.
  issuer = std::make_shared<AcmeIssuer>(settings, base + "/dir", storage.str(), "");
  CertificateResource resource{.CertificatePEM = leaf->certificatePem()};
  auto info = run(issuer->GetRenewalInfo({}, resource));
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  // The suggested window starts at 2030-01-02T03:04:05Z, and the expected time is put together
  // from the same parts.
  EXPECT_EQ((*info)->start, std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + 3h + 4min + 5s);
  EXPECT_EQ((*info)->explanationUrl, "https://x.test/why");

  // The identifier: the authority key identifier and the serial number's DER
  // content (a leading zero when its top bit is set), each base64url.
  testing::TempDir dir;
  testing::writeFile(dir.file("leaf.pem"), leaf->certificatePem());
  auto text = testing::runShell("openssl x509 -noout -serial -ext authorityKeyIdentifier -in " + dir.file("leaf.pem"));
  // Turns openssl's hexadecimal output into raw bytes. Colons are dropped first, then an odd digit
  // count gets a leading zero so that the pairs line up: "ABC" becomes 0A BC.
  auto hexBytes = [](std::string hex) {
    std::string out;
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    if (hex.size() % 2) hex = "0" + hex;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  // Seven is the length of "serial=", so the text taken below runs from the first digit to the end
  // of that line.
  auto serialAt = text.find("serial=") + 7;
  std::string serial = hexBytes(text.substr(serialAt, text.find('\n', serialAt) - serialAt));
  // DER integers are signed, so a set top bit would read as negative: 8F 01 has to be encoded as
  // 00 8F 01.
  if (static_cast<unsigned char>(serial[0]) & 0x80) serial.insert(0, 1, '\0');
  // "X509v3 Authority Key Identifier:" and the hex bytes on the next line.
  auto keyAt = text.find('\n', text.find("Authority Key Identifier")) + 1;
  std::string keyLine = text.substr(keyAt, text.find('\n', keyAt) - keyAt);
  keyLine.erase(std::remove(keyLine.begin(), keyLine.end(), ' '), keyLine.end());
  // Some OpenSSL releases print this label before the bytes. It has to go before hexBytes runs,
  // since std::stoi throws on "ke".
  if (keyLine.starts_with("keyid:")) keyLine.erase(0, 6);
  std::string keyId = hexBytes(keyLine);
  EXPECT_EQ(asked, p::base64UrlEncode(keyId) + "." + p::base64UrlEncode(serial)) << text;
}

TEST_F(AcmeTest, CancelledIssueEndsAtItsNextWait) {
  Pebble pebble(pebbleOptions());
  issuer = makeIssuer(pebble);
  p::CancelSource cancel;
  // Cancels from inside the first validation request, when the order is already open and the
  // issuer still has waiting to do.
  onHttp = [&] { cancel.cancel(); };
  auto csr = makeCsr({"cancel.acme.test"});
  auto cert = run(issuer->Issue(cancel.token(), csr.request));
  ASSERT_FALSE(cert);
  // The kind has to survive to the caller, so that a cancelled issuance can be told from a failed
  // one.
  EXPECT_TRUE(cert.error().is(p::ErrorKind::canceled)) << cert.error().message();
}

TEST_F(AcmeTest, BadNonceRetriesUseEachReplysNonceAndARateLimitFailsAtOnce) {
  // A directory of our own whose newAccount answers every request with one
  // problem and a fresh nonce; it records the nonce each request was signed with.
  std::string base = "http://" + httpAddress();
  // The hook holds `problem` and `status` by reference, so the loop further down switches the
  // authority's behaviour without installing a new hook.
  std::string problem;
  int status = 0;
  std::vector<std::string> used;
  int issued = 0;
  serve = [&](http::ResponseWriter& w, http::Request& r) -> p::Task<bool> {
    // Every reply takes the next number, the directory's included: /dir hands out n0, the first
    // /acct reply n1, and so on. That is why request i has to be signed with n followed by i.
    w.header().set("Replay-Nonce", "n" + std::to_string(issued++));
    if (r.url.path == "/dir") {
      std::string dir = fakeDirectory(base);
      co_await w.write(dir);
      co_return true;
    }
    // The header alone is the answer. A call here would use up a number and shift the sequence
    // checked below, so an unneeded nonce request shows up as a mismatch.
    if (r.url.path == "/nonce") co_return true;
    if (r.url.path != "/acct") co_return false;
    auto body = co_await http::readAll(*r.body);
    // The body is a JWS in JSON form. Its "protected" member is base64url text that decodes to
    // another JSON object, and the nonce sits in there, hence the two parses.
    auto jws = p::json::Document::parse(body.value()).value();
    std::string protectedHeader;
    for (std::size_t i = 0; i < jws.root().size(); ++i) {
      if (jws.root().key(i) == "protected") protectedHeader = std::string(jws.root().member(i).string());
    }
    auto header = p::json::Document::parse(p::base64UrlDecode(protectedHeader).value()).value();
    for (std::size_t i = 0; i < header.root().size(); ++i) {
      if (header.root().key(i) == "nonce") used.push_back(std::string(header.root().member(i).string()));
    }
    w.header().set("Content-Type", "application/problem+json");
    w.writeHeader(status);
    std::string doc = R"({"type":"urn:ietf:params:acme:error:)" + problem + R"(","detail":"no"})";
    co_await w.write(doc);
    co_return true;
  };
  AcmeSettings settings;
  settings.directories = {base + "/dir"};

  struct Case {
    std::string problem;
    int status;
    std::size_t requests;
  } cases[] = {
      {"badNonce", 400, 11},    // the first try and ten retries
      {"rateLimited", 429, 1},  // never retried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    problem = c.problem;
    status = c.status;
    used.clear();
    // Numbering restarts together with a new issuer, which reads /dir again and so begins once
    // more with n0. An issuer kept from the previous case could still hold an old nonce.
    issued = 0;
    issuer = std::make_shared<AcmeIssuer>(settings, base + "/dir", storage.str(), "");
    auto account = run(issuer->GetAccount({}));
    ASSERT_FALSE(account);
    EXPECT_TRUE(contains(account.error().message(), "urn:ietf:params:acme:error:" + c.problem + ": no"))
        << account.error().message();
    // The exact count catches a retry too few as well as one too many, and a mismatch stops the
    // test before the nonces are compared.
    ASSERT_EQ(used.size(), c.requests);
    // The directory's reply gave n0, so no nonce request is needed; each
    // retry uses the nonce of the reply before it.
    for (std::size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], "n" + std::to_string(i));
  }
}

TEST_F(AcmeTest, RetryAfterPastTheLimitFailsAtOnce) {
  // An authority of our own whose authorization stays pending and asks for
  // the next poll in a day: the issuance ends now, not a day later.
  std::string base = "http://" + httpAddress();
  int authzPolls = 0;
  serve = [&](http::ResponseWriter& w, http::Request& r) -> p::Task<bool> {
    // One constant nonce will do, because this authority does not look at the nonces it gets back.
    w.header().set("Replay-Nonce", "n");
    const auto& path = r.url.path;
    if (path == "/dir") {
      std::string dir = fakeDirectory(base);
      co_await w.write(dir);
    } else if (path == "/acct" || path == "/order") {
      // ACME names a new account or order by the Location header of the 201 reply, not by a member
      // of the body.
      w.header().set("Location", base + (path == "/acct" ? "/acct/1" : "/order/1"));
      w.writeHeader(201);
      std::string body = path == "/acct" ? std::string(R"({"status":"valid"})")
                                         : R"({"status":"pending","authorizations":[")" + base +
                                               R"(/authz/1"],"finalize":")" + base + R"(/finalize/1"})";
      co_await w.write(body);
    } else if (path == "/authz/1") {
      ++authzPolls;
      // 86400 seconds is one day, far beyond the time an issuance may take.
      w.header().set("Retry-After", "86400");
      std::string body = R"({"identifier":{"type":"dns","value":"slow.acme.test"},"status":"pending",)"
                         R"("challenges":[{"type":"http-01","url":")" + base + R"(/chal/1","token":"tok"}]})";
      co_await w.write(body);
    } else if (path == "/chal/1") {
      // Accepts the challenge without settling it, so the issuer goes on to wait for the
      // authorization, which is the step under test.
      co_await w.write(R"({"type":"http-01","status":"pending","token":"tok"})");
    } else {
      co_return false;
    }
    co_return true;
  };
  AcmeSettings settings;
  settings.directories = {base + "/dir"};
  issuer = std::make_shared<AcmeIssuer>(settings, base + "/dir", storage.str(), "");
  auto cert = issue({"slow.acme.test"});
  ASSERT_FALSE(cert);
  // Reported as a timeout although little time has passed: the next permitted poll lies beyond the
  // limit, so waiting could not help.
  EXPECT_TRUE(cert.error().timeout()) << cert.error().message();
  EXPECT_TRUE(contains(cert.error().message(), "authorization of slow.acme.test was still pending at the time limit"))
      << cert.error().message();
  // The single read is the one that delivered the challenges. A second would mean that Retry-After
  // was ignored.
  EXPECT_EQ(authzPolls, 1);
}

TEST(AcmeIssuerTest, IssuerKeyIsAFolderNameOfTheDirectory) {
  struct Case {
    std::string directory, key;
  } cases[] = {
      {std::string(kLetsEncryptDirectory), "acme-v02.api.letsencrypt.org-directory"},
      {std::string(kZeroSslDirectory), "acme.zerossl.com-v2-dv90"},
      {"https://127.0.0.1:14000/dir", "127.0.0.1-14000-dir"},
      {"https://x.test/../../etc/", "x.test-..-..-etc"},
      {"https://../", "acme-.."},
  };
  for (const auto& c : cases) {
    AcmeIssuer issuer({}, c.directory, "/tmp", "");
    EXPECT_EQ(issuer.IssuerKey(), c.key) << c.directory;
  }
}

TEST(AcmeIssuerTest, PreCheckAcceptsDnsNamesOnly) {
  AcmeIssuer issuer({}, std::string(kLetsEncryptDirectory), "/tmp", "");
  struct Case {
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {{"a.test", "*.b.test"}, ""},
      {{"a.test", "192.0.2.1"}, "acme: cannot request a certificate for 192.0.2.1: only DNS names are supported"},
      {{"::1"}, "acme: cannot request a certificate for ::1: only DNS names are supported"},
      {{""}, "acme: cannot request a certificate for an empty name"},
  };
  for (const auto& c : cases) {
    auto st = testing::runLoop(issuer.PreCheck({}, c.names, false));
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

TEST(AcmeIssuerTest, NoPendingChallengeMeansNothingWritten) {
  AcmeIssuer issuer({}, std::string(kLetsEncryptDirectory), "/tmp", "");
  // One URL has the challenge path but an unknown token, the other is no challenge at all. Both
  // must come back untouched, because the caller relies on false to answer the request itself.
  for (const char* url : {"http://a.test/.well-known/acme-challenge/tok", "http://a.test/other"}) {
    auto req = http::Request::make("GET", url).value();
    testing::ResponseRecorder w;
    EXPECT_FALSE(testing::runLoop(issuer.HandleHTTPChallenge(w, req)));
    EXPECT_EQ(w.code, 0);
  }
  // Other requests go to the wrapped handler.
  auto h = issuer.HTTPChallengeHandler(http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> p::Task<p::Status> {
    w.writeHeader(204);
    co_return p::ok();
  }));
  auto req = http::Request::make("GET", "http://a.test/.well-known/acme-challenge/tok").value();
  testing::ResponseRecorder w;
  ASSERT_TRUE(testing::runLoop(h->serveHttp(w, req)));
  // 204 can only come from the wrapped handler. Even a challenge path reaches it while no
  // challenge is pending, so a site behind this handler can still answer such requests itself.
  EXPECT_EQ(w.code, 204);
}

}  // namespace
}  // namespace qrytide::certloom
