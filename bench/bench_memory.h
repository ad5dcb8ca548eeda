// The process's memory as the benchmarks report it, from /proc/self.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace qrytide::bench {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long procStatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Resets the peak resident size (VmHWM) to the present one.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qrytide::bench
