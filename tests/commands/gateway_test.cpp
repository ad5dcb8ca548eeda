// The gateway and SOCKS-port commands on the built program, each file read
// back after the run, and the reserved-domain test.
#include "commands/gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "support/cli_home.h"

namespace qrytide::commands {
namespace {

// The comparison looks at the end of the name and ignores case. "myquarrytide.net" ends with
// "quarrytide.net" and is reserved even without a dot between them, while "quarrytide.net.example"
// contains the domain but ends differently and is free.
TEST(ReservedDomain, APlainSuffixOfATunnelDomainWhateverItsCase) {
  // `auto` makes a copy here, so the assignment that follows does not change the saved list.
  const auto saved = TunnelDomains();
  TunnelDomains() = {"quarrytide.net", "qrytide.link"};
  struct Case {
    std::string domain;
    bool reserved;
  };
  for (const auto& c : std::vector<Case>{{"quarrytide.net", true},
                                         {"App.QuarryTide.NET", true},
                                         {"x.qrytide.link", true},
                                         {"myquarrytide.net", true},  // no dot needed
                                         {"quarrytide.net.example", false},
                                         {"example.com", false},
                                         {"", false}}) {
    EXPECT_EQ(isReserved(c.domain), c.reserved) << c.domain;
  }
  // Reached even after a mismatch, since EXPECT_EQ lets the test go on; an ASSERT in the loop
  // would return early and leave the test's domains in place for later tests.
  TunnelDomains() = saved;
}

class GatewayAndSocks : public testing::CliHome {};

// Where a command must not save, the expected file is the starting string itself, compact and on
// one line. A saved file is indented with tabs and ends in a newline, so the two cannot be
// confused: that is how disabling an absent gateway is seen to save.
TEST_F(GatewayAndSocks, CommandsWriteTheirBlocksOfTheConfiguration) {
  const std::string selfHosted = R"({"version":"v1.2.0","unmanaged":true})";
  const std::string hosted = R"({"version":"v1.2.0","key":"k1","proxies":{"socks":1080}})";
  const std::string withGateway = R"({"version":"v1.2.0","gateway":{"http":8080,"tls":8443}})";
  // Enabling replaces the whole gateway record: 8080 and 8443 with `--http 8081` leave just 8081.
  // An account key blocks `listen` but not `rm`, so a leftover port can still be removed. Port 0
  // counts as no port for `listen`, which prints the usage with status 0, while a missing gateway
  // port is a warning with status 1.
  const std::vector<testing::ConfigCase> cases = {
      {"tls alone", selfHosted, {"gateway", "enable", "--tls", "443"}, "Enabled HTTP/S Gateway\n", 0,
       "{\n\t\"version\": \"v1.2.0\",\n\t\"unmanaged\": true,\n\t\"gateway\": {\n\t\t\"tls\": 443\n\t}\n}\n"},
      {"a record replaced", withGateway, {"gateway", "enable", "--http", "8081"}, "Enabled HTTP/S Gateway\n", 0,
       "{\n\t\"version\": \"v1.2.0\",\n\t\"gateway\": {\n\t\t\"http\": 8081\n\t}\n}\n"},
      {"a port out of range is refused", withGateway, {"gateway", "enable", "--http", "-1"},
       "Error: invalid port -1 for --http: a port is a number from 0 to 65535\n", 1, withGateway},
      {"no port", withGateway, {"gateway", "enable"},
       "Warning: a valid HTTP *or* TLS listening port must be provided.\n\n", 1, withGateway},
      {"a record removed", withGateway, {"gateway", "disable"}, "Disabled HTTP/S Gateway\n", 0,
       "{\n\t\"version\": \"v1.2.0\"\n}\n"},
      {"disable without a record still saves", selfHosted, {"gateway", "disable"}, "Disabled HTTP/S Gateway\n", 0,
       "{\n\t\"version\": \"v1.2.0\",\n\t\"unmanaged\": true\n}\n"},
      {"listen without a port prints the usage", selfHosted, {"proxies", "socks", "listen"}, "", 0, selfHosted,
       {"proxies", "socks", "listen"}},
      {"listen on port 0 prints the usage", selfHosted, {"proxies", "socks", "listen", "--port", "0"}, "", 0,
       selfHosted, {"proxies", "socks", "listen"}},
      {"listen below 0 is refused", selfHosted, {"proxies", "socks", "listen", "--port", "-5"},
       "Error: invalid port -5 for --port: a port is a number from 0 to 65535\n", 1, selfHosted},
      {"listen on a self-hosted configuration", selfHosted, {"proxies", "socks", "listen", "--port", "65535"},
       "SOCKSv5 will listen on port 65535 and forward to Wirlet server\n", 0,
       "{\n\t\"version\": \"v1.2.0\",\n\t\"unmanaged\": true,\n\t\"proxies\": {\n\t\t\"socks\": 65535\n\t}\n}\n"},
      {"listen with an account key", hosted, {"proxies", "socks", "listen", "--port", "1081"},
       "Error: this feature is only available on unmanaged (Wirlet) servers.\n", 1, hosted},
      {"rm with an account key", hosted, {"proxies", "socks", "rm"}, "SOCKSv5 listener removed\n", 0,
       "{\n\t\"version\": \"v1.2.0\",\n\t\"key\": \"k1\"\n}\n"},
  };
  runCases(cases);
}

}  // namespace
}  // namespace qrytide::commands
