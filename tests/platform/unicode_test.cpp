#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/hex.h"
#include "platform/utf8.h"
#include "support/testdata.h"

namespace qrytide::platform::unicode {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(hexDigitValue(hex[i]) << 4 | hexDigitValue(hex[i + 1]));
  return out;
}

// Every rune against the golden list of those whose lower case differs.
TEST(Unicode, LowerCaseOfEveryRuneMatchesTheGoldenList) {
  std::map<char32_t, char32_t> lower;
  std::istringstream in(testing::readTestData("platform/testdata/unicode/lower.txt"));
  for (std::string r, l; in >> r >> l;) lower[std::stoul(r, nullptr, 16)] = std::stoul(l, nullptr, 16);
  ASSERT_GT(lower.size(), 1000u);
  int wrong = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    auto it = lower.find(r);
    char32_t want = it == lower.end() ? r : it->second;
    if (toLower(r) != want && ++wrong <= 5)
      ADD_FAILURE() << std::hex << "U+" << std::uint32_t(r) << " -> " << std::uint32_t(toLower(r));
  }
  EXPECT_EQ(wrong, 0);
}

// Texts trimmed and lower-cased, with invalid bytes, as the golden vectors have them.
TEST(Unicode, TrimmedLowerCaseTextsMatchTheGoldenVectors) {
  std::istringstream in(testing::readTestData("platform/testdata/unicode/texts.txt"));
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    auto bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    std::string text = fromHex(line.substr(0, bar));
    EXPECT_EQ(toLower(trimSpace(text)), fromHex(line.substr(bar + 1))) << line;
  }
  EXPECT_GT(n, 10);
}

}  // namespace
}  // namespace qrytide::platform::unicode
