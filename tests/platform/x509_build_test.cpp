#include "platform/x509_build.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <set>

#include "support/command.h"
#include "support/temp_dir.h"

namespace qrytide::platform {
namespace {

using namespace std::chrono_literals;
using testing::runShellCommand;
using testing::shellQuote;

// openssl's own text form of a certificate or request.
std::string opensslText(const std::string& kind, const std::string& pem) {
  testing::TempDir dir;
  testing::writeFile(dir.file("in.pem"), pem);
  return runShellCommand("openssl " + kind + " -noout -text -in " + shellQuote(dir.file("in.pem")) + " 2>&1")
      .output;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

SystemTime wholeSecond(SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

TEST(CertificateBuilderTest, TemplatesAreWrittenAsAsked) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key) << key.error().message();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string what;
    CertificateTemplate tmpl;
    std::vector<std::string> present, absent;  // in openssl's text of the certificate
  };
  const Extension challenge{.oid = "1.3.6.1.5.5.7.1.31", .critical = true, .value = std::string("\x04\x02\xab\xcd", 4)};
  std::vector<Case> cases = {
      {"leaf with four kinds of names",
       {.serial = {0x01, 0x02},
        .subject = {.commonName = "a.test", .organization = {"Org"}},
        .notBefore = now,
        .notAfter = now + 90 * 24h,
        .keyUsage = KeyUsage::kDigitalSignature | KeyUsage::kKeyEncipherment,
        .extKeyUsage = {ExtKeyUsage::serverAuth, ExtKeyUsage::clientAuth},
        .altNames = {.dns = {"a.test", "*.b.test"},
                     .emails = {"x@a.test"},
                     .ips = {"127.0.0.1", "::1"},
                     .uris = {"spiffe://a.test/x"}}},
       {"Subject: O = Org, CN = a.test", "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment",
        "TLS Web Server Authentication, TLS Web Client Authentication",
        "DNS:a.test, DNS:*.b.test, email:x@a.test, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, "
        "URI:spiffe://a.test/x",
        "ecdsa-with-SHA256", "Serial Number: 258 (0x102)"},
       {"Basic Constraints", "X509v3 Subject Alternative Name: critical"}},
      {"authority-shaped, not a CA",
       {.serial = {0xff, 0xff},
        .subject = {.organization = {"issuer"}},
        .notBefore = now,
        .notAfter = now + 365 * 24h,
        .keyUsage = KeyUsage::kDigitalSignature,
        .extKeyUsage = {ExtKeyUsage::serverAuth},
        .basicConstraints = BasicConstraints{.isCA = false},
        .altNames = {.dns = {"selfsignedissuer"}}},
       {"X509v3 Basic Constraints: critical\n                CA:FALSE", "Subject: O = issuer"},
       {"CA:TRUE", "Key Encipherment"}},
      {"a CA, and a challenge extension with an empty subject",
       {.serial = {0x7f},
        .notBefore = now,
        .notAfter = now + 24h,
        .keyUsage = KeyUsage::kCertSign | KeyUsage::kCRLSign,
        .basicConstraints = BasicConstraints{.isCA = true},
        .altNames = {.dns = {"c.test"}},
        .extraExtensions = {challenge}},
       {"CA:TRUE", "Certificate Sign, CRL Sign", "X509v3 Subject Alternative Name: critical",
        "1.3.6.1.5.5.7.1.31: critical"},
       {"Extended Key Usage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto der = createCertificate(c.tmpl, key->publicKey(), *key);
    ASSERT_TRUE(der) << der.error().message();
    auto parsed = ParsedCertificate::fromDer(*der);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->altNames(), c.tmpl.altNames);
    EXPECT_EQ(parsed->notBefore(), wholeSecond(c.tmpl.notBefore));
    EXPECT_EQ(parsed->notAfter(), wholeSecond(c.tmpl.notAfter));
    EXPECT_TRUE(parsed->publicKey() == key->publicKey());
    // Self-signed: the issuer is the subject and the signature verifies with the key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(parsed->get()), X509_get_subject_name(parsed->get())), 0);
    EXPECT_EQ(X509_verify(parsed->get(), key->get()), 1);

    std::string text = opensslText("x509", pemEncode("CERTIFICATE", *der));
    for (const auto& p : c.present) EXPECT_TRUE(has(text, p)) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_FALSE(has(text, a)) << a << "\n" << text;
  }
}

TEST(CertificateBuilderTest, SignedByAParentCarriesItsNameAndVerifiesWithItsKey) {
  auto caKey = PrivateKey::generateP256();
  auto leafKey = PrivateKey::generateP256();
  ASSERT_TRUE(caKey && leafKey);
  const auto now = std::chrono::system_clock::now();
  auto caDer = createCertificate({.serial = {1},
                                  .subject = {.commonName = "root"},
                                  .notBefore = now,
                                  .notAfter = now + 24h,
                                  .keyUsage = KeyUsage::kCertSign,
                                  .basicConstraints = BasicConstraints{.isCA = true}},
                                 caKey->publicKey(), *caKey);
  ASSERT_TRUE(caDer);
  auto ca = ParsedCertificate::fromDer(*caDer);
  ASSERT_TRUE(ca);
  auto leafDer = createCertificate({.serial = {2},
                                    .subject = {.commonName = "leaf"},
                                    .notBefore = now,
                                    .notAfter = now + 1h,
                                    .altNames = {.dns = {"leaf.test"}}},
                                   leafKey->publicKey(), *caKey, &*ca);
  ASSERT_TRUE(leafDer);
  auto leaf = ParsedCertificate::fromDer(*leafDer);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf->get()), X509_get_subject_name(ca->get())), 0);
  EXPECT_TRUE(leaf->publicKey() == leafKey->publicKey());
  EXPECT_EQ(X509_verify(leaf->get(), caKey->get()), 1);
  EXPECT_NE(X509_verify(leaf->get(), leafKey->get()), 1);

  testing::TempDir dir;
  testing::writeFile(dir.file("ca.pem"), pemEncode("CERTIFICATE", *caDer));
  testing::writeFile(dir.file("leaf.pem"), pemEncode("CERTIFICATE", *leafDer));
  auto verified = runShellCommand("openssl verify -CAfile " + shellQuote(dir.file("ca.pem")) + " " +
                                  shellQuote(dir.file("leaf.pem")) + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(CertificateBuilderTest, RefusesTemplatesItCannotWrite) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string what;
    CertificateTemplate tmpl;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no serial", {.notBefore = now, .notAfter = now + 1h}, "x509: no serial number given"},
      {"bad IP", {.serial = {1}, .altNames = {.ips = {"1.2.3"}}}, "x509: invalid IP address 1.2.3"},
      {"bad OID",
       {.serial = {1}, .extraExtensions = {{.oid = "not an oid", .value = "x"}}},
       "x509: invalid object identifier not an oid"},
      {"bad subject DER", {.serial = {1}, .subject = {.der = "junk"}}, "x509: malformed name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto der = createCertificate(c.tmpl, key->publicKey(), *key);
    ASSERT_FALSE(der);
    EXPECT_EQ(der.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(takeOpenSslErrors(), "");
  }
  EXPECT_FALSE(createCertificate({.serial = {1}}, PublicKey(), *key));
  EXPECT_FALSE(ParsedCertificate::fromDer("junk"));
  EXPECT_FALSE(ParsedCertificate::fromPem("no pem here"));
}

TEST(CertificateBuilderTest, SerialsArePositive128BitValuesThatDiffer) {
  std::set<Serial> seen;
  for (int i = 0; i < 64; ++i) {
    auto s = randomSerial();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 16u);
    EXPECT_TRUE(std::any_of(s->begin(), s->end(), [](std::uint8_t b) { return b != 0; }));
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CertificateBuilderTest, EcKeysAreWrittenInSec1FormThatOpensslReads) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key);
  auto pem = key->ecPem();
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << *pem;

  testing::TempDir dir;
  testing::writeFile(dir.file("key.pem"), *pem);
  auto checked = runShellCommand("openssl ec -check -noout -text -in " + shellQuote(dir.file("key.pem")) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_TRUE(has(checked.output, "ASN1 OID: prime256v1")) << checked.output;
  EXPECT_TRUE(has(checked.output, "EC Key valid.")) << checked.output;

  auto back = PrivateKey::fromPem(*pem);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->publicKey() == key->publicKey());
  EXPECT_FALSE(PrivateKey::fromPem("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"));
}

TEST(CertificateBuilderTest, RequestsCarrySubjectNamesAndAValidSignature) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key);
  const AltNames names{.dns = {"a.test"}, .emails = {"m@a.test"}, .ips = {"10.0.0.1"}, .uris = {"urn:x:y"}};
  auto der = createCertificateRequest({.subject = {.commonName = "a.test", .organization = {"O1"}},
                                       .altNames = names},
                                      *key);
  ASSERT_TRUE(der) << der.error().message();
  auto pem = pemEncode("CERTIFICATE REQUEST", *der);
  auto csr = CertificateRequest::fromPem(pem);
  ASSERT_TRUE(csr) << csr.error().message();
  EXPECT_EQ(csr->altNames(), names);
  EXPECT_EQ(csr->subject().commonName, "a.test");
  EXPECT_EQ(csr->subject().organization, std::vector<std::string>{"O1"});
  EXPECT_FALSE(csr->subject().der.empty());
  EXPECT_TRUE(csr->publicKey() == key->publicKey());
  EXPECT_TRUE(csr->checkSignature());

  testing::TempDir dir;
  testing::writeFile(dir.file("req.pem"), pem);
  auto verified = runShellCommand("openssl req -verify -noout -in " + shellQuote(dir.file("req.pem")) + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;

  // A flipped byte inside the signed part breaks the signature.
  std::string tampered = *der;
  auto at = tampered.find("a.test");
  ASSERT_NE(at, std::string::npos);
  tampered[at] = 'b';
  auto bad = CertificateRequest::fromDer(tampered);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->checkSignature());
  EXPECT_EQ(takeOpenSslErrors(), "");

  // A request without names has none; its subject copies byte for byte.
  auto plain = createCertificateRequest({.subject = {.der = csr->subject().der}}, *key);
  ASSERT_TRUE(plain);
  auto plainCsr = CertificateRequest::fromDer(*plain);
  ASSERT_TRUE(plainCsr);
  EXPECT_TRUE(plainCsr->altNames().empty());
  EXPECT_EQ(plainCsr->subject().der, csr->subject().der);
}

TEST(CertificateBuilderTest, PemBlocksRoundTripByType) {
  const std::string der("\x30\x03\x02\x01\x05", 5);
  std::string pem = pemEncode("CERTIFICATE", der);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(pemDecode("CERTIFICATE", pemEncode("OTHER", "x") + pem).value_or(""), der);
  EXPECT_FALSE(pemDecode("EC PRIVATE KEY", pem));
}

}  // namespace
}  // namespace qrytide::platform
