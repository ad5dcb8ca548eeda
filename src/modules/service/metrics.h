// The statistics of the tunnel's data channels in text form: one record per
// channel of the pool's metric list, as the dashboard shows them and as the
// metrics writer stores them in "metrics.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/timefmt.h"
#include "tunnel/metric.h"

namespace qrytide::service {

inline constexpr std::string_view kMetricsFile = "metrics.json";
inline constexpr std::chrono::seconds kMetricsInterval{300};
inline constexpr std::chrono::seconds kDebugMetricsInterval{5};

// Duration texts ("12ms", "0s") of the held latency samples.
struct MetricLatency {
  std::string Min;
  std::string Max;
  std::string Avg;
  friend constexpr auto jsonFields(platform::json::Tag<MetricLatency>) {
    namespace json = platform::json;
    return json::fields(json::field("Min", &MetricLatency::Min), json::field("Max", &MetricLatency::Max),
                        json::field("Avg", &MetricLatency::Avg));
  }
};

struct ConnMetric {
  std::string Address;
  platform::Time Added;
  platform::Time Closed;  // the zero time while the channel is open
  std::string Bandwidth;
  std::int64_t Timeouts = 0;
  int NumMeasurements = 0;
  MetricLatency Latency;

  // The channel's lifetime: Closed - Added once closed, else now - Added.
  std::string Duration(platform::Time now = platform::Time::now()) const;

  friend constexpr auto jsonFields(platform::json::Tag<ConnMetric>) {
    namespace json = platform::json;
    return json::fields(json::field("Address", &ConnMetric::Address), json::field("Added", &ConnMetric::Added),
                        json::field("Closed", &ConnMetric::Closed), json::field("Bandwidth", &ConnMetric::Bandwidth),
                        json::field("Timeouts", &ConnMetric::Timeouts),
                        json::field("NumMeasurements", &ConnMetric::NumMeasurements),
                        json::field("Latency", &ConnMetric::Latency));
  }
};

// The record of one pool entry, its times in the local zone.
ConnMetric fromPoolMetric(const tunnel::ConnMetric& m);

// The text of "metrics.json": a tab-indented array ("[]" when empty) and a newline.
std::string metricsText(const std::vector<ConnMetric>& list);

}  // namespace qrytide::service
