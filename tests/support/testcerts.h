// Test certificates made at run time with OpenSSL: a CA and leaf
// certificates (ECDSA P-256) for the names a test needs, as
// platform::Certificate values and as PEM files in a temporary folder.
//
//   qrytide::testing::TestCa ca;                       // a fresh CA
//   auto leaf = ca.issue({"example.test", "127.0.0.1"});  // DNS names or IPs
//   auto files = ca.writeFiles("example", *leaf);      // .cert / .key paths
//   TlsClientConfig c{.serverName = "example.test", .caFile = ca.caFile()};
//
// The folder is removed when the TestCa is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/x509.h"

namespace qrytide::testing {

class TestCa {
 public:
  explicit TestCa(std::string commonName = "qrytide test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A leaf for the names (IP literals become IP entries), signed by this CA,
  // valid from an hour ago for `validFor`; the chain holds no CA copy.
  platform::CertificatePtr issue(const std::vector<std::string>& names,
                                 std::chrono::hours validFor = std::chrono::hours(24 * 30)) const;

  // The CA's own certificate and key.
  const platform::Certificate& ca() const { return *ca_; }
  // PEM file of the CA certificate, for TlsClientConfig::caFile.
  const std::string& caFile() const { return caFile_; }
  // The temporary folder the files live in.
  const std::string& dir() const { return dir_; }

  struct Files {
    std::string certFile, keyFile;
  };
  // Writes <dir>/<stem>.cert and <dir>/<stem>.key.
  Files writeFiles(const std::string& stem, const platform::Certificate& cert) const;

 private:
  std::shared_ptr<const platform::Certificate> ca_;
  std::string dir_;
  std::string caFile_;
};

}  // namespace qrytide::testing
