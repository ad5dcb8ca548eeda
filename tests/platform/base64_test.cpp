/*
 * Checks base64 encoding and decoding in the standard and URL alphabets against fixed tables,
 * including malformed texts that each decoder must refuse.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace qrytide::platform {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string_view in;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string_view("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64UrlEncode(c.in), c.url);
    EXPECT_EQ(base64Decode(c.std), c.in) << c.std;
    EXPECT_EQ(base64UrlDecode(c.url), c.in) << c.url;
  }
}

TEST(Base64, UrlDecodingRefusesPaddingForeignBytesAndLooseBits) {
  // A lone "A" carries 6 bits, too few for a byte. "Zh" decodes to one byte but leaves the bits
  // 0001, and leftover bits must be zero here, so it is refused too.
  for (const char* bad : {"Zg==", "Zm8=", "Zm9v+", "Zm9v/A", "Zm 9v", "Zm9v\n", "A", "Zm9vY", "Zh", "Zm9"}) {
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
  }
}

TEST(Base64, StandardDecodingWantsWholeGroups) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg=a", "Zm9v-_8A", "===="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  // Like the peers' decoder, unused bits of the last group are not checked.
  EXPECT_EQ(base64Decode("Zh=="), "f");
}

}  // namespace
}  // namespace qrytide::platform
