// Test data files committed under tests/ (golden vectors, fixtures).
#pragma once

#include <string>
#include <string_view>

namespace qrytide::testing {

// The bytes of tests/<relPath>; fails the current test when it is missing.
std::string readTestData(std::string_view relPath);

// The source tree, and the build tree's folders of the node peers and of the
// dashboard's npm packages. Kept out of the tests' compile flags, so every
// build tree compiles the tests alike.
std::string sourceDir();
std::string testPeersDir();
std::string dashboardNpmDir();

}  // namespace qrytide::testing
