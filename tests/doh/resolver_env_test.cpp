// The resolver named by the environment variable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "doh/doh.h"

namespace qrytide::doh {
namespace {

TEST(ResolverFromEnvironment, AnAddressAndPortReplaceThePublicOnesAndAnythingElseIsRefused) {
  struct Case {
    const char* value;  // null: unset
    bool accepted;
    std::string address;
    int port;
  };
  const ResolverSettings defaults;
  // An unset or empty variable is accepted and keeps the defaults. Otherwise the value must be an
  // IPv4 literal with a port from 1 to 65535 and nothing after it: host names, IPv6 and "53x" are
  // refused.
  const std::vector<Case> cases = {
      {nullptr, true, defaults.Address, defaults.Port},
      {"", true, defaults.Address, defaults.Port},
      {"127.0.0.1:8053", true, "127.0.0.1", 8053},
      {"127.0.0.1", false, defaults.Address, defaults.Port},
      {"dns.example:443", false, defaults.Address, defaults.Port},
      {"[::1]:443", false, defaults.Address, defaults.Port},
      {"127.0.0.1:0", false, defaults.Address, defaults.Port},
      {"127.0.0.1:65536", false, defaults.Address, defaults.Port},
      {"127.0.0.1:53x", false, defaults.Address, defaults.Port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Start each row from the defaults, or the address accepted in row three would still be set
    // when the refused rows are checked.
    SetResolver({});
    if (c.value) {
      ::setenv(kResolverEnv, c.value, 1);
    } else {
      ::unsetenv(kResolverEnv);
    }
    auto st = SetResolverFromEnvironment();
    EXPECT_EQ(bool(st), c.accepted);
    if (!st) {
      // c.value is not null here, since the unset row is accepted.
      EXPECT_EQ(st.error().message(), std::string(kResolverEnv) + ": invalid resolver address \"" + c.value + "\"");
    }
    EXPECT_EQ(Resolver().Address, c.address);
    EXPECT_EQ(Resolver().Port, c.port);
    // The server name stays the default even when the address is replaced.
    EXPECT_EQ(Resolver().ServerName, defaults.ServerName);
  }
  ::unsetenv(kResolverEnv);
  SetResolver({});
}

}  // namespace
}  // namespace qrytide::doh
