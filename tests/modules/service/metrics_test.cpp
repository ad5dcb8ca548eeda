// The text records of the pool's channel statistics and the "metrics.json"
// text they make.
#include "modules/service/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/service/tunnel.h"
#include "support/async.h"
#include "support/local_zone.h"

namespace qrytide::service {
namespace {

using namespace std::chrono_literals;

tunnel::ConnMetric::Time unixTime(std::int64_t sec, std::int64_t nsec = 0) {
  return tunnel::ConnMetric::Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

TEST(ServiceMetrics, TheFileTextOfOpenClosedSampledAndSampleFreeChannels) {
  testing::LocalZone zone("XST-2");  // two hours east of UTC
  // Open, never sampled.
  tunnel::ConnMetric quiet("127.0.0.1:51000", unixTime(1700000000, 500000000));
  // Closed, with samples, time-outs and a megabyte and a half carried.
  tunnel::ConnMetric busy("127.0.0.1:51001", unixTime(1700000001, 123456789));
  busy.SaveBandwidth(1540000);
  busy.SaveLatency(12ms);
  busy.SaveLatency(30400us);
  busy.Timeout();
  busy.Timeout();
  auto before = platform::Time::now();
  busy.Close();
  auto after = platform::Time::now();
  // Open and sampled: the figures are cut to whole milliseconds.
  tunnel::ConnMetric fast("127.0.0.1:51002", unixTime(1700000002));
  fast.SaveBandwidth(999);
  fast.SaveLatency(1500us);
  fast.SaveLatency(2500us);

  std::vector<ConnMetric> list = {fromPoolMetric(quiet), fromPoolMetric(busy), fromPoolMetric(fast)};
  EXPECT_TRUE(list[0].Closed.isZero());
  // The closing time is the clock's; fixed here for the comparison.
  EXPECT_TRUE(list[1].Closed >= before && list[1].Closed <= after);
  list[1].Closed = platform::Time::fromUnix(1700003601, 5000).local();
  EXPECT_EQ(metricsText(list), R"([
	{
		"Address": "127.0.0.1:51000",
		"Added": "2023-11-15T00:13:20.5+02:00",
		"Closed": "0001-01-01T00:00:00Z",
		"Bandwidth": "0.00 B",
		"Timeouts": 0,
		"NumMeasurements": 0,
		"Latency": {
			"Min": "0s",
			"Max": "0s",
			"Avg": "0s"
		}
	},
	{
		"Address": "127.0.0.1:51001",
		"Added": "2023-11-15T00:13:21.123456789+02:00",
		"Closed": "2023-11-15T01:13:21.000005+02:00",
		"Bandwidth": "1.54 MB",
		"Timeouts": 2,
		"NumMeasurements": 2,
		"Latency": {
			"Min": "12ms",
			"Max": "30ms",
			"Avg": "21ms"
		}
	},
	{
		"Address": "127.0.0.1:51002",
		"Added": "2023-11-15T00:13:22+02:00",
		"Closed": "0001-01-01T00:00:00Z",
		"Bandwidth": "999.00 B",
		"Timeouts": 0,
		"NumMeasurements": 2,
		"Latency": {
			"Min": "1ms",
			"Max": "2ms",
			"Avg": "2ms"
		}
	}
]
)");
  EXPECT_EQ(metricsText({}), "[]\n");
}

TEST(ServiceMetrics, DurationGrowsWhileOpenAndIsFixedOnceClosed) {
  const auto added = platform::Time::fromUnix(1700000000);
  ConnMetric open{.Added = added};
  ConnMetric closed{.Added = added, .Closed = added + 1500ms};
  struct Case {
    platform::Duration later;
    const char* open;
    const char* closed;
  };
  const Case cases[] = {{5s, "5s", "1.5s"}, {90s, "1m30s", "1.5s"}, {2h, "2h0m0s", "1.5s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(open.Duration(added + c.later), c.open);
    EXPECT_EQ(closed.Duration(added + c.later), c.closed);
  }
  // By default against the current time.
  ConnMetric hourOld{.Added = platform::Time::now() - 1h};
  EXPECT_TRUE(hourOld.Duration().starts_with("1h0m")) << hourOld.Duration();
}

TEST(ServiceMetrics, ATunnelWithoutAPoolHasNoRecords) {
  testing::TestLoop loop;
  Tunnel tun(loop.executor());
  EXPECT_TRUE(tun.GetConnectionMetrics().empty());
  Configuration config;
  ASSERT_TRUE(loop.run(tun.Init(&config)).has_value());
  EXPECT_TRUE(tun.GetConnectionMetrics().empty());  // a pool that admitted nothing yet
}

}  // namespace
}  // namespace qrytide::service
