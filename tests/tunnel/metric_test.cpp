/*
 * Checks how byte counts are printed and how a channel's record gathers latency, traffic, timeouts
 * and its closing time. Each record test starts from a fresh record, saves values and reads the
 * statistics back. Latencies go into a ring of 50 slots, so an old sample stops counting once
 * enough newer ones have followed.
 */
#include "tunnel/metric.h"

#include <gtest/gtest.h>

#include <thread>

namespace qrytide::tunnel {
namespace {

using namespace std::chrono_literals;
using Duration = ConnMetric::Duration;

ConnMetric fresh() { return ConnMetric("10.0.0.2:50412", std::chrono::system_clock::now()); }

TEST(ByteSize, Texts) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // Units step by 1000, not 1024: 1536 / 1000 = 1.536 prints as 1.54 KB. TB is the largest unit,
  // so bigger counts just grow in front of it.
  const Case cases[] = {
      {0, "0.00 B"},
      {999, "999.00 B"},
      {1000, "1.00 KB"},
      {1536, "1.54 KB"},
      {999999, "1000.00 KB"},  // below the MB threshold, rounded in print only
      {1000000, "1.00 MB"},
      {1536000, "1.54 MB"},
      {1000000000, "1.00 GB"},
      {999999999999, "1000.00 GB"},
      {1000000000000, "1.00 TB"},
      {5000000000000000, "5000.00 TB"},
      {-5, "-5.00 B"},
      {-5000000, "-5000000.00 B"},  // negatives never scale
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSize{c.n}.String(), c.text) << c.n;
  auto [v, unit] = ByteSize{2500}.Units();
  EXPECT_DOUBLE_EQ(v, 2.5);
  EXPECT_EQ(unit, "KB");
}

TEST(ConnMetric, FreshRecord) {
  auto m = fresh();
  EXPECT_EQ(m.Address(), "10.0.0.2:50412");
  EXPECT_EQ(m.Avg(), Duration::zero());
  EXPECT_EQ(m.Min(), Duration::zero());
  EXPECT_EQ(m.Max(), Duration::zero());
  EXPECT_EQ(m.NumMeasurements(), 0);
  EXPECT_EQ(m.NumTimeouts(), 0);
  EXPECT_FALSE(m.IsClosed());
  // An open record reports the default time point, so IsClosed is the clearer question to ask.
  EXPECT_EQ(m.Closed(), ConnMetric::Time{});
  EXPECT_EQ(m.Bandwidth(), ByteSize{0});
}

TEST(ConnMetric, LatencyStatistics) {
  struct Case {
    const char* name;
    std::vector<Duration> saved;
    Duration avg, min, max;
    int count;
  };
  // Results are cut to whole milliseconds. A saved zero counts neither as a sample nor as a
  // minimum: 10, 0 and 30 ms give (10 + 30) / 2 = 20 ms over 2 measurements.
  const Case cases[] = {
      {"three", {10ms, 20ms, 30ms}, 20ms, 10ms, 30ms, 3},
      {"1.7 ms reads as 1 ms", {1700us}, 1ms, 1ms, 1ms, 1},
      {"0.4 ms reads as 0", {400us}, 0ms, 0ms, 0ms, 1},
      {"truncated mean", {1ms, 2ms}, 1ms, 1ms, 2ms, 2},  // 1.5 ms
      {"zero is an empty slot", {10ms, 0ns, 30ms}, 20ms, 10ms, 30ms, 2},
      // Only zeros since the start: the average drops to 0, min and max stay.
      {"only zeros", {0ns}, 0ms, 0ms, 0ms, 0},
  };
  for (const auto& c : cases) {
    auto m = fresh();
    for (Duration d : c.saved) m.SaveLatency(d);
    EXPECT_EQ(m.Avg(), c.avg) << c.name;
    EXPECT_EQ(m.Min(), c.min) << c.name;
    EXPECT_EQ(m.Max(), c.max) << c.name;
    EXPECT_EQ(m.NumMeasurements(), c.count) << c.name;
  }
}

TEST(ConnMetric, RingKeepsTheLatestFifty) {
  auto m = fresh();
  m.SaveLatency(500ms);  // the first, overwritten by the 51st
  // Saves 10 to 59 ms, and the last of them lands on the slot of the 500 ms sample. Were that
  // still held, Max would read 500 ms.
  for (int i = 0; i < 50; ++i) m.SaveLatency(10ms + i * 1ms);
  EXPECT_EQ(m.NumMeasurements(), 50);
  EXPECT_EQ(m.Max(), 59ms);
  EXPECT_EQ(m.Min(), 10ms);
  EXPECT_EQ(m.Avg(), 34ms);  // mean of 10..59 ms is 34.5 ms
}

TEST(ConnMetric, CountersAndClose) {
  auto m = fresh();
  m.SaveBandwidth(4044);
  m.SaveBandwidth(10);
  // Negative amounts are added as they are: 4044 + 10 - 4 = 4050.
  m.SaveBandwidth(-4);
  EXPECT_EQ(m.Bandwidth(), ByteSize{4050});
  m.Timeout();
  m.Timeout();
  EXPECT_EQ(m.NumTimeouts(), 2);

  m.Close();
  ASSERT_TRUE(m.IsClosed());
  auto first = m.Closed();
  // Lets the clock move on, so a second Close that replaced the time would be noticed.
  std::this_thread::sleep_for(2ms);
  m.Close();
  EXPECT_EQ(m.Closed(), first);
}

}  // namespace
}  // namespace qrytide::tunnel
