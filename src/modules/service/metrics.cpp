// The connection metrics of the service tunnel and their writer.
#include "modules/service/metrics.h"

#include <filesystem>
#include <optional>

#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"
#include "vemo/encoding/json/json.h"

namespace qrytide::service {

std::string ConnMetric::Duration(platform::Time now) const {
  return ((Closed.isZero() ? now : Closed) - Added).string();
}

ConnMetric fromPoolMetric(const tunnel::ConnMetric& m) {
  ConnMetric out;
  out.Address = m.Address();
  out.Added = platform::Time::fromChrono(m.Added());
  if (m.IsClosed()) out.Closed = platform::Time::fromChrono(m.Closed());
  out.Bandwidth = m.Bandwidth().String();
  out.Timeouts = m.NumTimeouts();
  out.NumMeasurements = m.NumMeasurements();
  out.Latency = MetricLatency{.Min = platform::Duration(m.Min()).string(),
                              .Max = platform::Duration(m.Max()).string(),
                              .Avg = platform::Duration(m.Avg()).string()};
  return out;
}

std::string metricsText(const std::vector<ConnMetric>& list) {
  // Present, so that an empty list is written as [] rather than null.
  return platform::json::encodeIndent(std::optional(list)) + "\n";
}

std::vector<ConnMetric> Tunnel::GetConnectionMetrics() const {
  std::vector<ConnMetric> out;
  if (!connpool_) return out;
  for (const auto& m : connpool_->Metrics()) out.push_back(fromPoolMetric(*m));
  return out;
}

platform::Task<void> Tunnel::saveMetrics(platform::CancelToken ctx) {
  const platform::Clock::duration interval =
      config_ && config_->Debug ? kDebugMetricsInterval : kMetricsInterval;
  platform::Clock& clock = *settings_.clock;
  auto next = clock.after(interval);
  for (;;) {
    auto slept = co_await clock.sleepUntil(next, ctx);
    if (!slept) co_return;
    // A tick missed while a slow write ran is skipped, not caught up.
    while (next <= clock.now()) next += interval;
    if (!config_) continue;
    std::string path = (std::filesystem::path(config_->DirPath) / kMetricsFile).string();
    std::string text = metricsText(GetConnectionMetrics());
    // A named job: a capturing lambda made inside the co_await is destroyed
    // twice by g++ 12.
    auto job = [path = std::move(path), text = std::move(text)] { return vemo::json::WriteFileReplacing(path, text); };
    auto written = co_await platform::offload(std::move(job));
    if (!written) trace::Error(written.error());
  }
}

}  // namespace qrytide::service
