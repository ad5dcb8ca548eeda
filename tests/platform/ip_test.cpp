#include "platform/ip.h"

#include <gtest/gtest.h>

namespace qrytide::platform {
namespace {

TEST(CheckCIDR, AcceptsAnAddressWithAPrefixLengthOfItsFamilyOnly) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"10.0.0.0/8", true},
      {"10.0.0.1/32", true},
      {"0.0.0.0/0", true},
      {"192.168.1.0/024", true},  // leading zeros in the length are fine
      {"fd00::/64", true},
      {"::1/128", true},
      {"::ffff:10.0.0.1/120", true},  // an IPv4-mapped address counts as IPv6
      {"10.0.0.1", false},            // a bare address
      {"fd00::1", false},
      {"10.0.0.0/33", false},
      {"fd00::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/8x", false},
      {"10.0.0.0/8/8", false},
      {"10.0.0/8", false},
      {"010.0.0.0/8", false},  // octets with leading zeros are not addresses
      {"fe80::1%eth0/64", false},
      {"example.com/24", false},
      {"/8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto st = checkCIDR(c.text);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(), "invalid CIDR address: " + std::string(c.text));
    }
  }
}

}  // namespace
}  // namespace qrytide::platform
