/*
 * Creates authorities with sscIssuer, has them sign requests, and checks the results twice:
 * through the parsed certificate objects and through what the openssl command line tool prints.
 * Tests that need a working authority get it from newIssuer, which runs init before CA and CAKey
 * are read; makeRequest supplies the request, and the PEM from Issue then goes to opensslText and
 * verifyErrors. PreCheck and Revoke run on issuers that never went through init. The shell must be
 * able to find an openssl executable, and parts of its wording and spacing are compared literally.
 */
#include "certloom/ssc.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "support/async.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qrytide::certloom {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
using testing::runLoop;
using testing::runShellCommand;
using testing::shellQuote;

using testing::contains;

// The 2>&1 folds openssl's complaints into the returned text, so a certificate it cannot read
// shows the reason in the failing check's message.
std::string opensslText(const std::string& pem) {
  testing::TempDir dir;
  testing::writeFile(dir.file("c.pem"), pem);
  return runShellCommand("openssl x509 -noout -text -in " + shellQuote(dir.file("c.pem")) + " 2>&1").output;
}

// The errors `openssl verify` reports for the leaf against the authority, as
// "code@depth".
std::set<std::string> verifyErrors(const sscIssuer& issuer, const std::string& leafPem) {
  testing::TempDir dir;
  testing::writeFile(dir.file("ca.pem"), p::pemEncode("CERTIFICATE", issuer.CA.der()));
  testing::writeFile(dir.file("leaf.pem"), leafPem);
  auto out = runShellCommand("openssl verify -CAfile " + shellQuote(dir.file("ca.pem")) + " " +
                             shellQuote(dir.file("leaf.pem")) + " 2>&1")
                 .output;
  std::set<std::string> errors;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int code = 0, depth = 0;
    // A line such as "error 79 at 1 depth lookup: ..." becomes "79@1", where depth 0 is the leaf
    // and 1 the authority. Lines without both numbers are skipped.
    if (std::sscanf(line.c_str(), "error %d at %d depth", &code, &depth) == 2) {
      errors.insert(fmt::format("{}@{}", code, depth));
    }
  }
  // Output that mentions an error in some other form leaves the set empty, which equals neither
  // "none" nor a list of codes.
  if (!contains(out, "error")) errors.insert("none");
  return errors;
}

p::CertificateRequest makeRequest(const p::CertificateRequestTemplate& t) {
  auto key = p::PrivateKey::generateP256();
  EXPECT_TRUE(key);
  auto der = p::createCertificateRequest(t, *key);
  EXPECT_TRUE(der) << der.error().message();
  // Reading the DER back lets the tests compare against what the encoded request holds, not
  // against the template.
  return p::CertificateRequest::fromDer(*der).value();
}

// SSCForIP is set ahead of init. A failed init is only recorded, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
sscIssuer newIssuer(bool sscForIP = false) {
  sscIssuer issuer;
  issuer.SSCForIP = sscForIP;
  auto st = issuer.init("self-signed-certificate");
  EXPECT_TRUE(st) << st.error().message();
  return issuer;
}

TEST(SscIssuerTest, AuthorityIsAYearLongServerCertificateNamedAfterTheIssuer) {
  // Certificate times hold whole seconds: one made at 12:00:00.7 says 12:00:00, which would come
  // before an unrounded start time and fail the check below.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  sscIssuer issuer = newIssuer();
  EXPECT_EQ(issuer.IssuerKey(), "selfsignedissuer");
  EXPECT_EQ(issuer.Lifespan, p::Duration(90 * 24h));
  ASSERT_FALSE(issuer.CA.empty());
  EXPECT_TRUE(issuer.CA.publicKey() == issuer.CAKey.publicKey());
  EXPECT_EQ(issuer.CA.altNames(), (p::AltNames{.dns = {"selfsignedissuer"}}));
  EXPECT_GE(issuer.CA.notBefore(), before);
  EXPECT_LE(issuer.CA.notBefore(), std::chrono::system_clock::now());
  EXPECT_EQ(issuer.CA.notAfter() - issuer.CA.notBefore(), 365 * 24h);

  std::string text = opensslText(p::pemEncode("CERTIFICATE", issuer.CA.der()));
  // The line ends inside these strings matter: "Digital Signature" followed directly by a newline
  // rules out any further key usage.
  for (const char* want : {"Subject: O = self-signed-certificate\n", "Issuer: O = self-signed-certificate\n",
                           "X509v3 Key Usage: critical\n                Digital Signature\n",
                           "X509v3 Basic Constraints: critical\n                CA:FALSE",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                           "ecdsa-with-SHA256", "NIST CURVE: P-256"}) {
    EXPECT_TRUE(contains(text, want)) << want << "\n" << text;
  }
}

TEST(SscIssuerTest, IssuedCertificatesCarryExactlyTheRequestsSubjectAndNames) {
  sscIssuer issuer = newIssuer();
  struct Case {
    std::string what;
    p::CertificateRequestTemplate req;
  };
  const std::vector<Case> cases = {
      {"every kind of name",
       {.subject = {.commonName = "a.test", .organization = {"Org"}},
        .altNames = {.dns = {"a.test", "*.a.test"},
                     .emails = {"ops@a.test"},
                     .ips = {"192.0.2.7", "2001:db8::7"},
                     .uris = {"https://a.test/id"}}}},
      {"addresses only, empty subject", {.altNames = {.ips = {"127.0.0.1", "::1"}}}},
      {"one host name", {.subject = {.commonName = "solo.test"}, .altNames = {.dns = {"solo.test"}}}},
  };
  // Starting from the authority's serial makes the final size check, 3 cases + 1 = 4, fail if a
  // leaf repeats that serial or another leaf's.
  std::set<std::string> serials{issuer.CA.serialHex()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto csr = makeRequest(c.req);
    auto issued = runLoop(issuer.Issue({}, csr));
    ASSERT_TRUE(issued) << issued.error().message();
    const std::string& pem = issued->Certificate;
    // One block: no chain and no authority copy.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // Searching from offset 1 steps over the header at offset 0, so a hit would be a second block.
    EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);

    auto leaf = p::ParsedCertificate::fromPem(pem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->altNames(), c.req.altNames);
    EXPECT_EQ(leaf->subject().der, csr.subject().der);
    EXPECT_TRUE(leaf->publicKey() == csr.publicKey());
    EXPECT_EQ(leaf->notAfter() - leaf->notBefore(), 90 * 24h);
    // X509_NAME_cmp gives 0 for equal names, while X509_verify gives 1 for a valid signature and 0
    // or less otherwise.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf->get()), X509_get_subject_name(issuer.CA.get())), 0);
    EXPECT_EQ(X509_verify(leaf->get(), issuer.CAKey.get()), 1);
    serials.insert(leaf->serialHex());

    std::string text = opensslText(pem);
    EXPECT_TRUE(contains(text, "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n"))
        << text;
    EXPECT_TRUE(contains(text, "TLS Web Server Authentication, TLS Web Client Authentication")) << text;
    EXPECT_FALSE(contains(text, "Basic Constraints")) << text;
    // openssl finds the authority and accepts the signature; what it objects
    // to is only that the authority is not marked as one (CA flag off, no
    // certificate-signing usage), as it is made.
    EXPECT_EQ(verifyErrors(issuer, pem), (std::set<std::string>{"79@1", "32@1"}));
  }
  EXPECT_EQ(serials.size(), cases.size() + 1);
  EXPECT_NE(newIssuer().CA.serialHex(), issuer.CA.serialHex());
}

TEST(SscIssuerTest, PreCheckRefusesHostNamesOnlyWhenLimitedToAddresses) {
  struct Case {
    bool sscForIP;
    std::vector<std::string> names;
    std::string error;  // "" accepted
  };
  // Refused names are listed in the order given, separated by spaces. "[::1]" with its brackets
  // does not count as an address, although "::1" does, hence the "]]" in the second message.
  const Case cases[] = {
      {true, {"127.0.0.1", "a.test"},
       "cannot create certificate for [a.test]: SSCForIP is enabled but these are not valid IP addresses"},
      {true, {"b.test", "::1", "a.test", "[::1]"},
       "cannot create certificate for [b.test a.test [::1]]: SSCForIP is enabled but these are not valid IP "
       "addresses"},
      {true, {"127.0.0.1", "::1", "2001:db8::1"}, ""},
      {true, {}, ""},
      {false, {"a.test", "not a name at all"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    sscIssuer issuer;
    issuer.SSCForIP = c.sscForIP;
    auto st = runLoop(issuer.PreCheck({}, c.names, true));
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  sscIssuer issuer;
  EXPECT_TRUE(runLoop(issuer.Revoke({}, {.SANs = {"x"}}, 4)));
}

}  // namespace
}  // namespace qrytide::certloom
