/*
 * Checks the text, parsing and arithmetic of durations and times. Broad coverage comes from JSON
 * tables whose rows hold inputs and expected results, while edge cases are written out by hand.
 * Tests that depend on the local zone hold a LocalZone object while they run.
 */
#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/local_zone.h"
#include "support/testdata.h"

namespace qrytide::platform {
namespace {

using namespace std::chrono_literals;

using testing::LocalZone;

// Malformed JSON makes parse throw, so a damaged table fails its test instead of passing with no
// rows.
nlohmann::json golden(const char* name) {
  return nlohmann::json::parse(testing::readTestData(std::string("platform/testdata/formats/") + name));
}

TEST(Duration, Text) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},        {1500ms, "1.5s"},   {90s, "1m30s"},
      {12ms, "12ms"},    {1500ns, "1.5µs"},  {2h, "2h0m0s"},
      {-1500ms, "-1.5s"}, {999ns, "999ns"},  {3661s + 1ns, "1h1m1.000000001s"},
  };
  // Below one second a single unit is used, so 1500ns is 1.5µs. From there up, the text runs from
  // the largest nonzero unit down to seconds, which is why 2h keeps its zeros.
  for (const auto& c : cases) EXPECT_EQ(c.d.string(), c.text);
  EXPECT_EQ(fmt::format("latency {}", Duration(1700us)), "latency 1.7ms");
}

TEST(Duration, GoldenTable) {
  for (const auto& c : golden("durations.json")) {
    EXPECT_EQ(Duration::nanoseconds(c["ns"].get<std::int64_t>()).string(), c["text"].get<std::string>())
        << c["ns"];
  }
}

TEST(Duration, ArithmeticAndTruncation) {
  Duration d = 1700us;
  EXPECT_EQ(d.truncate(1ms), Duration(1ms));
  EXPECT_EQ(Duration(900us).truncate(1ms), Duration(0s));
  EXPECT_EQ(d * 2 - 400us, Duration(3ms));
  std::chrono::nanoseconds ns = d;  // usable with timers
  EXPECT_EQ(ns.count(), 1'700'000);
}

TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.year(), 1);
  EXPECT_EQ(zero.unix(), -62135596800);
  // Zero means the start of year 1, so the Unix epoch is an ordinary time.
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(Time, FormatGoldenTable) {
  for (const auto& c : golden("timeformat.json")) {
    Time t = Time::fromUnix(c["unix"].get<std::int64_t>(), c["nsec"].get<std::int64_t>())
                 .in(c["offset"].get<int>(), c["zone"].get<std::string>());
    EXPECT_EQ(t.format(c["layout"].get<std::string>()), c["out"].get<std::string>())
        << c["unix"] << " " << c["layout"];
  }
}

TEST(Time, LocalOffsetInRFC3339) {
  // In this POSIX rule the sign counts westward, so CET-1 is UTC+1. Summer time runs from the last
  // Sunday of March to the last Sunday of October, giving +02:00 in May and +01:00 in January.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  Time summer = Time::fromUnix(1714558830, 500'000'000);  // local, as Unix times are
  EXPECT_EQ(summer.rfc3339Nano(), "2024-05-01T12:20:30.5+02:00");
  EXPECT_EQ(summer.format(kTimeString), "2024-05-01 12:20:30.5 +0200 CEST");
  EXPECT_EQ(summer.utc().rfc3339Nano(), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(summer.utc().format(kHTTPDate), "Wed, 01 May 2024 10:20:30 GMT");
  EXPECT_EQ(Time::fromUnix(1704067200).format(kLogStamp), "2024/01/01 01:00:00");
  // A parsed offset equal to the local one takes the local zone's name.
  auto t = parseRFC3339("2024-05-01T12:20:30+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->zone(), "CEST");
  EXPECT_EQ(*t, summer.add(-500ms));
}

TEST(Time, ParseGoldenTable) {
  // Parsing consults the local zone when it names an offset, so the zone is fixed here.
  LocalZone zone("UTC0");
  for (const auto& c : golden("timeparse.json")) {
    auto t = parseTime(c["layout"].get<std::string>(), c["value"].get<std::string>());
    if (c.contains("error")) {
      ASSERT_FALSE(t) << c["value"];
      EXPECT_EQ(t.error().message(), c["error"].get<std::string>());
      // A failed parse holds no time, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(t) << c["value"] << ": " << t.error().message();
    EXPECT_EQ(t->unix(), c["unix"].get<std::int64_t>()) << c["value"];
    EXPECT_EQ(t->nanosecond(), c["nsec"].get<int>()) << c["value"];
    EXPECT_EQ(t->offset(), c["offset"].get<int>()) << c["value"];
  }
}

TEST(Time, RoundTripAndArithmetic) {
  Time a = Time::date(2024, 2, 28, 23, 59, 59, 999'999'999, -3 * 3600, "");
  EXPECT_EQ(a.rfc3339Nano(), "2024-02-28T23:59:59.999999999-03:00");
  Time b = a + 1ns;
  // One nanosecond carries through every field into 29 February, as 2024 is a leap year: day 31 +
  // 29 = 60.
  EXPECT_EQ(b.format("2006-01-02 002 Mon"), "2024-02-29 060 Thu");
  EXPECT_EQ(b - a, Duration(1ns));
  auto back = parseRFC3339(a.rfc3339Nano());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->offset(), a.offset());
  // Month 13 rolls into the next year.
  EXPECT_EQ(Time::date(2023, 13, 1, 0, 0, 0, 0).format(kRFC3339), "2024-01-01T00:00:00Z");
  EXPECT_LT(a, b);
  EXPECT_EQ(Time::fromChrono(b.chrono()), b);
}

// Differences past the Duration range saturate, in 64-bit arithmetic only
// (32-bit targets have no wider integer).
TEST(Time, SubSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Time later, earlier;
    std::int64_t ns;
  };
  // The first row borrows a second: 10 s 5 ns less 9 s 999,999,999 ns is 6 ns. The largest int64
  // nanosecond count is 9,223,372,036 s 854,775,807 ns, so one nanosecond more must clamp. In the
  // last two rows even the seconds differ by more than an int64 holds, so a plain subtraction
  // would overflow before any scaling to nanoseconds.
  const Case cases[] = {
      {Time::fromUnix(10, 5), Time::fromUnix(9, 999'999'999), 6},
      {Time::fromUnix(9, 999'999'999), Time::fromUnix(10, 5), -6},
      {Time::fromUnix(9'223'372'036, 854'775'807), Time::fromUnix(0), kMax},   // exactly the largest
      {Time::fromUnix(9'223'372'036, 854'775'808), Time::fromUnix(0), kMax},   // one past it
      {Time::fromUnix(0), Time::fromUnix(9'223'372'037), kMin},
      // The seconds' difference itself overflows.
      {Time::fromUnix(kMax - 100'000'000'000), Time::fromUnix(kMin + 100'000'000'000), kMax},
      {Time::fromUnix(kMin + 100'000'000'000), Time::fromUnix(kMax - 100'000'000'000), kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.later.sub(c.earlier).count(), c.ns) << c.later.unix() << " - " << c.earlier.unix();
  }
}

}  // namespace
}  // namespace qrytide::platform
