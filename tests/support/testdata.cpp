/*
 * Locates test files through paths fixed when this file is compiled, and reads them whole.
 */
#include "support/testdata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qrytide::testing {

std::string sourceDir() { return QRYTIDE_SOURCE_DIR; }

std::string testPeersDir() { return QRYTIDE_TEST_PEERS; }

std::string dashboardNpmDir() { return QRYTIDE_DASHBOARD_NPM; }

std::string readTestData(std::string_view relPath) {
  std::string path = sourceDir() + "/tests/" + std::string(relPath);
  std::ifstream in(path, std::ios::binary);
  // EXPECT marks the test failed but does not stop it, so the caller goes on with an empty string.
  EXPECT_TRUE(in.good()) << "missing test data " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qrytide::testing
