// Test data files committed under tests/ (golden vectors, fixtures).
#pragma once

#include <string>
#include <string_view>

namespace qrytide::testing {

// The bytes of tests/<relPath>; fails the current test when it is missing.
std::string readTestData(std::string_view relPath);

}  // namespace qrytide::testing
