/*
 * Checks the random integers and the hex strings made from them. StringFrom takes its draws from a
 * lambda, so draw count and layout can be compared exactly, while Int and String run on the real
 * source.
 */
#include "vemo/crypto/rand/rand.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace qrytide::vemo::rand {
namespace {

TEST(RandInt, StaysInRangeAndVaries) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = Int();
    ASSERT_GE(v, 0);
    ASSERT_LT(v, std::numeric_limits<std::int64_t>::max());
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 2000u);  // 63 random bits: a repeat would mean a broken source
}

TEST(RandString, DrawCountAndLength) {
  struct Case {
    std::int64_t n;
    int draws;
  };
  // The count is n / 8 + 1: length 0 still draws once, and 16 draws three times.
  for (auto c : {Case{0, 1}, Case{7, 1}, Case{8, 2}, Case{16, 3}, Case{64, 9}, Case{128, 17}}) {
    int draws = 0;
    auto s = StringFrom(c.n, [&] {
      ++draws;
      return std::int64_t{0};
    });
    EXPECT_EQ(draws, c.draws) << c.n;
    EXPECT_EQ(s.size(), static_cast<std::size_t>(c.n)) << c.n;
  }
}

TEST(RandString, LaysOutDrawsLeastSignificantByteFirst) {
  std::int64_t next = 0x0123456789abcdefLL;
  auto s = StringFrom(20, [&] { return next++; });
  // The second draw is 0x0123456789abcdf0; its two lowest bytes give the final "f0cd".
  EXPECT_EQ(s, "efcdab8967452301f0cd");
}

TEST(RandString, LowerHexWithEachGroupEndingBelow80) {
  auto s = String(128);
  ASSERT_EQ(s.size(), 128u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Digit 14 of each 16 holds the draw's top four bits, and the sign bit is clear.
  for (std::size_t g = 14; g < s.size(); g += 16) EXPECT_LT(s[g], '8') << s;
  EXPECT_NE(String(128), s);
}

}  // namespace
}  // namespace qrytide::vemo::rand
