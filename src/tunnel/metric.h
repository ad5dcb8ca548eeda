// Statistics of one data channel, fed by the transport and read by the service
// runtime through the getters, and the byte count type they use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qrytide::tunnel {

// A signed count of bytes; prints at powers of 1000 ("1.54 MB").
struct ByteSize {
  std::int64_t value = 0;

  // The count scaled to its unit, and the unit ("B" to "TB").
  std::pair<double, std::string_view> Units() const;
  // "%.02f %s" of Units().
  std::string String() const;
  friend bool operator==(ByteSize, ByteSize) = default;
};

// One per admitted channel; stays after the channel has closed. Every method
// takes the record's own lock for its duration only and calls nothing else
// under it, so any task may use it. The byte count, saved for every frame, is
// a counter of its own instead.
class ConnMetric {
 public:
  using Duration = std::chrono::nanoseconds;
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::size_t kLatencySlots = 50;

  ConnMetric(std::string address, Time added) : address_(std::move(address)), added_(added) {}

  Time Added() const;
  const std::string& Address() const { return address_; }
  // Average, smallest and largest non-zero latency, cut to whole milliseconds.
  Duration Avg() const;
  ByteSize Bandwidth() const;
  // Stamps the closing time once; later calls change nothing.
  void Close();
  Time Closed() const;
  bool IsClosed() const;
  Duration Max() const;
  Duration Min() const;
  int NumMeasurements() const;
  std::int64_t NumTimeouts() const;
  void SaveBandwidth(std::int64_t n);
  // Records one latency in the ring of the latest 50; a zero latency counts as
  // an empty slot.
  void SaveLatency(Duration d);
  void Timeout();

 private:
  const std::string address_;
  mutable std::mutex mutex_;
  Time added_;
  Time closed_{};
  std::int64_t timeouts_ = 0;
  std::array<Duration, kLatencySlots> latencies_{};
  std::size_t idx_ = 0;
  Duration average_{0};
  Duration min_{0};
  Duration max_{0};
  std::atomic<std::int64_t> bandwidth_{0};
};

}  // namespace qrytide::tunnel
