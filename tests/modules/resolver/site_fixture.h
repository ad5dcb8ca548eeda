// What the site resolver tests share: a started loop with debug logs, the
// process configuration pointed at a temporary folder (certificates, key
// pairs) with an ACME authority that is never reached, and rule builders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "certloom/config.h"
#include "modules/acme/acme.h"
#include "modules/resolver/tunnel.h"
#include "modules/trace/trace.h"
#include "platform/tls.h"
#include "qrytide/config.h"
#include "support/async.h"
#include "support/raw_reply.h"
#include "support/site_visit.h"
#include "support/temp_dir.h"
#include "support/testcerts.h"
#include "support/tunnel_pair.h"
#include "tunnel/flow.h"

namespace qrytide::resolver {

inline tunnel::Flow tcpFlow(std::string host, int port) {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = std::move(host), .SrcPort = port};
}

template <class... Edits>
HttpRule siteRule(std::string domain, Edits&&... edit) {
  auto r = std::make_shared<wirlet::HttpServiceRule>();
  r->Domain = std::move(domain);
  (edit(*r), ...);
  return r;
}

class SiteTest : public ::testing::Test {
 protected:
  SiteTest() : savedConfig_(DefaultConfig()), savedDefaults_(certloom::Defaults()) {
    acme::ResetForTesting();
    DefaultConfig().DirPath = dir.str();
    DefaultConfig().Https.clear();
    certloom::Defaults().acme.directories = {"https://127.0.0.1:1/dir"};
  }
  ~SiteTest() override {
    loop.stop();
    acme::ResetForTesting();
    DefaultConfig() = savedConfig_;
    certloom::Defaults() = savedDefaults_;
  }
  void SetUp() override {
    loop.start();
    ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
  }

  // A key pair for the domain under the configuration folder, as the
  // management API stores one: certs/<domain>/ca.pem and key.pem.
  void writeKeyPair(const std::string& domain) {
    auto leaf = ca.issue({domain});
    std::filesystem::create_directories(dir.file("certs/" + domain));
    testing::writeFile(dir.file("certs/" + domain + "/ca.pem"), leaf->certificatePem());
    testing::writeFile(dir.file("certs/" + domain + "/key.pem"), leaf->privateKeyPem());
  }

  std::string traceLog() const { return testing::readFile(logs.file("trace.log")); }
  std::string accessLog() const { return testing::readFile(logs.file("access.log")); }

  platform::Loop loop;
  testing::TempDir dir;  // the configuration folder
  testing::TempDir logs;
  testing::TestCa ca;  // issues the key pairs

 private:
  Configuration savedConfig_;
  certloom::ManagerDefaults savedDefaults_;
};

}  // namespace qrytide::resolver
