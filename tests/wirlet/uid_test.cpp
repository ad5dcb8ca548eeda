#include "wirlet/uid.h"

#include <gtest/gtest.h>

namespace qrytide::wirlet {
namespace {

constexpr const char* kSeq = "000102030405060708090a0b0c0d0e0f";

TEST(UID, TextAndJsonForms) {
  EXPECT_EQ(UID().String(), std::string(32, '0'));
  EXPECT_TRUE(UID().IsZero());

  struct Case {
    std::string raw;   // the JSON value as read
    std::string want;  // String() afterwards
  };
  const Case cases[] = {
      {std::string("\"") + kSeq + "\"", kSeq},
      {"\"ABCD\"", "abcd" + std::string(28, '0')},  // four digits fill two bytes
      {"\"abc\"", std::string(32, '0')},            // odd number of digits
      {"\"abzz\"", std::string(32, '0')},           // not hexadecimal
      {"null", std::string(32, '0')},
      {"\"", std::string(32, '0')},  // shorter than two bytes
      {"", std::string(32, '0')},
      {"xabx", "ab" + std::string(30, '0')},  // first and last byte dropped whatever they are
      {"\"000102030405060708090a0b0c0d0e0f1011\"", kSeq},  // more than 16 bytes: the first 16
  };
  for (const auto& c : cases) {
    UID u = UIDFromString("ff");  // reading replaces the whole value
    u.UnmarshalJSON(c.raw);
    EXPECT_EQ(u.String(), c.want) << c.raw;
  }
  UID u;
  u.UnmarshalJSON(std::string("\"") + kSeq + "\"");
  EXPECT_EQ(u.Bytes()[15], 15);
  EXPECT_EQ(u.MarshalJSON(), std::string("\"") + kSeq + "\"");
}

TEST(UID, SetKeepsTheTailAndReportsDecoderErrors) {
  UID u = UIDFromString(kSeq);
  ASSERT_TRUE(u.Set("ffff"));
  EXPECT_EQ(u.String(), "ffff02030405060708090a0b0c0d0e0f");

  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a", "encoding/hex: odd length hex string"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto r = u.Set(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(u.String(), "ffff02030405060708090a0b0c0d0e0f") << "unchanged after " << c.text;
  }
}

TEST(UID, Comparisons) {
  UID a = UIDFromString(kSeq);
  EXPECT_TRUE(a.Equals(UIDFromString(kSeq)));
  EXPECT_TRUE(a.EqualsHex("000102030405060708090A0B0C0D0E0F"));
  EXPECT_FALSE(a.EqualsHex("00"));
  EXPECT_TRUE(UID().EqualsHex("not hex"));  // undecodable text names the zero UID
  EXPECT_FALSE(a.IsZero());

  UID b;
  ASSERT_TRUE(b.Scan(a.Value()));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(b.Scan(std::vector<std::uint8_t>(3)));
}

}  // namespace
}  // namespace qrytide::wirlet
