#include <gtest/gtest.h>

#include "modules/release/release.h"

namespace qrytide::release {
namespace {

TEST(IsLatestNewer, Table) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {"v1.2.3", "v1.2.4", true},
      {"1.2.3", "v1.2.3", false},
      {"v1.2.3", "v2.0", true},      // decided at the first part
      {"v1.2.3", "v1.2", false},     // latest runs out first
      {"v1.2", "v1.2", true},        // current runs out first: counted newer
      {"v1.2", "v1.2.3", false},     // part counts differ and current lacks three
      {"v1.10.0", "v1.9.9", false},  // numbers, not text
      {"v1.9.9", "v1.10.0", true},
      {"", "v1.2.3", false},
      {"v1.2.3", "", false},
      {"v1.2.3", "v1.2.3-rc1", false},  // "3-rc1" reads as 3
      {"v1.2.3", "v1.2.4-rc1", true},
      {"v1.2.3", "v1.2.3.9", false},    // parts after the third are not compared
      {"v0.11.0", "v0.11.0", false},
      {"v0.11.0", "v0.11.1", true},
      {"v1.2.3", "vv1.2.4", false},     // one "v" dropped; "v1" has no number, reads as 0
      {"v2.1.0", "v2.x.5", true},       // "x" keeps 2 from the position before: 2 > 1
      {"v1.2.3", "v+1.2.4", true},      // an explicit sign is part of the number
      {"v1.2.3", "v-1.2.4", false},
      {"v1.2.3", "v99999999999999999999.0.0", false},  // beyond range: no number, keeps 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLatestNewer(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
  }
}

}  // namespace
}  // namespace qrytide::release
