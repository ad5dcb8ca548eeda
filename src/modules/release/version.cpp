#include "modules/release/release.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace qrytide::release {

namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Reads the part's leading decimal number (optional sign, then digits) into
// `out`; a part without one leaves `out` as it was, so "x" compares as the
// number read at the position before.
void readLeadingNumber(std::string_view part, std::int64_t& out) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end == part.data()) return;
  out = negative ? -v : v;
}

}  // namespace

bool IsLatestNewer(std::string_view current, std::string_view latest) {
  if (current.empty() || latest.empty()) return false;
  if (current.starts_with('v')) current.remove_prefix(1);
  if (latest.starts_with('v')) latest.remove_prefix(1);
  auto cur = splitDots(current);
  auto lat = splitDots(latest);
  if (cur.size() != 3 && cur.size() != lat.size()) return false;

  std::int64_t c = 0, l = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= cur.size()) return true;
    if (i >= lat.size()) return false;
    readLeadingNumber(cur[i], c);
    readLeadingNumber(lat[i], l);
    if (l < c) return false;
    if (l > c) return true;
  }
  return false;
}

}  // namespace qrytide::release
