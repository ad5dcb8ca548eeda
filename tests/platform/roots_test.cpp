/*
 * Checks how trusted roots are picked and loaded into an OpenSSL store. The first test compares
 * only the choice that chooseRoots makes from a file list and an embedded text. The others load
 * PEM text with addRootsPem, and trust is shown by verifying a freshly issued leaf against the
 * store. The last one accepts a build with or without an embedded bundle.
 */
#include "platform/roots.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>

#include "support/temp_dir.h"
#include "support/testcerts.h"

namespace qrytide::platform {
namespace {

using testing::TempDir;

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
Store newStore() { return {X509_STORE_new(), &X509_STORE_free}; }

// Whether the store trusts the certificate's leaf.
bool verifies(X509_STORE* store, const Certificate& cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No intermediates are passed (the null argument), so the chain has to be built from the leaf
  // and the store alone.
  X509_STORE_CTX_init(ctx.get(), store, cert.leaf(), nullptr);
  // Failure can be 0 or negative, so only 1 counts as verified.
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(RootsTest, TheFirstUsualFileWinsOverTheEmbeddedCopy) {
  TempDir dir;
  testing::writeFile(dir.file("b.pem"), "b");
  testing::writeFile(dir.file("c.pem"), "c");
  std::filesystem::create_directory(dir.file("folder.pem"));
  const std::string missing = dir.file("a.pem"), b = dir.file("b.pem"), c = dir.file("c.pem"),
                    folder = dir.file("folder.pem");
  struct Case {
    std::string what;
    // Views into the path strings above, which must outlive the table.
    std::vector<std::string_view> files;
    std::string_view embedded;
    std::string file;  // expected
    std::string_view pem;
  };
  const Case cases[] = {
      {"no embedded copy: the library's defaults", {missing, b}, "", "", ""},
      {"first existing file", {missing, b, c}, "EMBEDDED", b, ""},
      {"no file: the embedded copy", {missing}, "EMBEDDED", "", "EMBEDDED"},
      {"a folder is no bundle", {folder}, "EMBEDDED", "", "EMBEDDED"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // An empty embedded text makes the file list irrelevant: in the first case b.pem exists, yet
    // file and pem both stay empty and libraryDefault() is true.
    TrustedRoots r = chooseRoots(t.files, t.embedded);
    EXPECT_EQ(r.file, t.file);
    EXPECT_EQ(r.pem, t.pem);
    EXPECT_EQ(r.libraryDefault(), t.file.empty() && t.pem.empty());
  }
}

TEST(RootsTest, PemRootsAreTrustedAndBadTextIsRefused) {
  testing::TestCa ca, other("another CA");
  auto leaf = ca.issue({"a.test"});
  const std::string caPem = ca.ca().certificatePem(), otherPem = other.ca().certificatePem();

  auto store = newStore();
  // The issuing CA comes second in the text, so the leaf verifies only if reading goes on past the
  // first certificate.
  ASSERT_TRUE(addRootsPem(store.get(), otherPem + caPem));
  EXPECT_TRUE(verifies(store.get(), *leaf));
  auto onlyOther = newStore();
  ASSERT_TRUE(addRootsPem(onlyOther.get(), otherPem));
  EXPECT_FALSE(verifies(onlyOther.get(), *leaf));

  struct Case {
    std::string what, pem, error;  // error: prefix
  };
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"empty", "", "tls: no trusted root in the PEM text"},
      {"no certificate", "hello\n", "tls: no trusted root in the PEM text"},
      {"second one broken", caPem + broken, "tls: trusted root 2: "},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto s = newStore();
    auto st = addRootsPem(s.get(), t.pem);
    ASSERT_FALSE(st);
    // Only the prefix is compared. The number counts certificates from 1: caPem is the first, so
    // the broken block is reported as root 2.
    EXPECT_TRUE(st.error().message().starts_with(t.error)) << st.error().message();
  }
}

// The static build carries Debian's bundle; a build without one leaves the
// roots to the library.
TEST(RootsTest, TheEmbeddedBundleParses) {
  std::string_view pem = embeddedRoots();
#if QRYTIDE_EMBEDDED_ROOTS
  ASSERT_FALSE(pem.empty()) << "the embedded bundle did not inflate";
#endif
  if (pem.empty()) {
    EXPECT_TRUE(chooseRoots(usualRootFiles(), pem).libraryDefault());
    return;
  }
  auto store = newStore();
  ASSERT_TRUE(addRootsPem(store.get(), pem));
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 100);
}

}  // namespace
}  // namespace qrytide::platform
