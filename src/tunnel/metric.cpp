/*
 * Keeps the figures of one channel and works them out as they come in. A saved latency goes into a
 * ring and the average, smallest and largest are recomputed at once, so their getters only copy a
 * stored value under the lock and cut it. The byte count is a relaxed atomic outside that lock.
 */
#include "tunnel/metric.h"

#include <fmt/format.h>

namespace qrytide::tunnel {

namespace {
using Duration = ConnMetric::Duration;

// The remainder is cut off, not rounded: 12,900,000 ns becomes 12,000,000 ns.
Duration truncateToMillis(Duration d) { return d - d % std::chrono::milliseconds(1); }
}  // namespace

std::pair<double, std::string_view> ByteSize::Units() const {
  double v = static_cast<double>(value);
  // A negative count also stops here and stays in B.
  if (v < 1e3) return {v, "B"};
  if (v < 1e6) return {v / 1e3, "KB"};
  if (v < 1e9) return {v / 1e6, "MB"};
  if (v < 1e12) return {v / 1e9, "GB"};
  return {v / 1e12, "TB"};
}

std::string ByteSize::String() const {
  auto [v, unit] = Units();
  return fmt::format("{:.2f} {}", v, unit);
}

ConnMetric::Time ConnMetric::Added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

Duration ConnMetric::Avg() const {
  std::lock_guard lock(mutex_);
  return truncateToMillis(average_);
}

ByteSize ConnMetric::Bandwidth() const { return ByteSize{bandwidth_.load(std::memory_order_relaxed)}; }

void ConnMetric::Close() {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  // Time{} stands for still open, so only the first call writes.
  if (closed_ == Time{}) closed_ = now;
}

ConnMetric::Time ConnMetric::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ConnMetric::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_ != Time{};
}

Duration ConnMetric::Max() const {
  std::lock_guard lock(mutex_);
  return truncateToMillis(max_);
}

Duration ConnMetric::Min() const {
  std::lock_guard lock(mutex_);
  return truncateToMillis(min_);
}

int ConnMetric::NumMeasurements() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (Duration d : latencies_) n += d != Duration::zero();
  return n;
}

std::int64_t ConnMetric::NumTimeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

void ConnMetric::SaveBandwidth(std::int64_t n) { bandwidth_.fetch_add(n, std::memory_order_relaxed); }

void ConnMetric::SaveLatency(Duration d) {
  std::lock_guard lock(mutex_);
  latencies_[idx_] = d;
  // Slot 49 is followed by slot 0, so a full ring overwrites its oldest entry.
  idx_ = (idx_ + 1) % kLatencySlots;
  std::int64_t count = 0;
  Duration sum{0};
  Duration lo = Duration::max();
  Duration hi = Duration::min();
  // Scanning the whole ring lets an overwritten extreme drop out; entries of 2 ms and 6 ms give an
  // average of 4 ms.
  for (Duration e : latencies_) {
    if (e == Duration::zero()) continue;
    ++count;
    sum += e;
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  // With no non-zero entry the division below would be by zero.
  if (count == 0) {
    average_ = Duration::zero();
    return;
  }
  min_ = lo;
  max_ = hi;
  average_ = sum / count;
}

void ConnMetric::Timeout() {
  std::lock_guard lock(mutex_);
  ++timeouts_;
}

}  // namespace qrytide::tunnel
