/*
 * Checks that a UID parsed from hex prints back unchanged, shortens to four bytes, and can be
 * zeroed.
 */
#include "quarrytide/uid.h"

#include <gtest/gtest.h>

namespace qrytide::quarrytide {
namespace {

TEST(QuarrytideUID, SnippetAndZero) {
  auto id = UIDFromString("0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(id.Snippet(), "01020304");
  EXPECT_EQ(id.String(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_FALSE(id.IsZero());
  id.Zero();
  EXPECT_TRUE(id.IsZero());
  EXPECT_EQ(id.MarshalJSON(), "\"00000000000000000000000000000000\"");
  // Missing digits count as zeros; text that is not hex gives zero.
  EXPECT_EQ(UIDFromString("abcd").Snippet(), "abcd0000");
  EXPECT_TRUE(UIDFromString("zz").IsZero());
}

}  // namespace
}  // namespace qrytide::quarrytide
