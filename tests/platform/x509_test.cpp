/*
 * Checks certificate loading and its refusals against a throwaway test authority. The first test
 * issues a leaf, writes it to disk and reads it back, then parses a leaf with its issuer appended.
 * The second feeds broken pairs to the parser and pins the exact error text.
 */
#include "platform/x509.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/testcerts.h"

namespace qrytide::platform {
namespace {

using namespace std::chrono_literals;

TEST(CertificateTest, PemAndFilesRoundTripWithNamesAndExpiry) {
  testing::TestCa ca;
  auto leaf = ca.issue({"a.test", "*.b.test", "127.0.0.1"}, std::chrono::hours(48));
  EXPECT_EQ(leaf->dnsNames(), (std::vector<std::string>{"a.test", "*.b.test"}));
  auto left = leaf->notAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, 47h);
  EXPECT_LE(left, 48h);

  auto files = ca.writeFiles("site", *leaf);
  auto loaded = Certificate::loadFiles(files.certFile, files.keyFile);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->certificatePem(), leaf->certificatePem());
  EXPECT_EQ(loaded->privateKeyPem(), leaf->privateKeyPem());
  EXPECT_TRUE(loaded->chain().empty());

  // A chain after the leaf is kept in order.
  auto chained = Certificate::fromPem(leaf->certificatePem() + ca.ca().certificatePem(), leaf->privateKeyPem());
  ASSERT_TRUE(chained);
  ASSERT_EQ(chained->chain().size(), 1u);
  // The leaf is not part of chain(), yet certificatePem() gives back both blocks.
  EXPECT_EQ(chained->certificatePem(), leaf->certificatePem() + ca.ca().certificatePem());
}

TEST(CertificateTest, RefusesBadInput) {
  testing::TestCa ca;
  auto leaf = ca.issue({"a.test"});
  // Both halves of the mismatched pair are well formed, so only the key comparison can reject
  // them.
  auto other = ca.issue({"b.test"});
  struct Case {
    std::string what, cert, key, error;
  };
  const Case cases[] = {
      {"no certificate", "not pem", leaf->privateKeyPem(), "tls: failed to find any PEM data in certificate input"},
      {"no key", leaf->certificatePem(), "", "tls: failed to find any PEM data in key input"},
      {"key of another certificate", leaf->certificatePem(), other->privateKeyPem(),
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Certificate::fromPem(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // OpenSSL queues errors per thread, so a leftover entry could surface in an unrelated later
    // call.
    EXPECT_EQ(takeOpenSslErrors(), "");  // nothing left behind for the next caller
  }
  auto missing = Certificate::loadFiles(ca.dir() + "/none.cert", ca.dir() + "/none.key");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.cert"), std::string::npos);
}

}  // namespace
}  // namespace qrytide::platform
