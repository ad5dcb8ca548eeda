// Text checks the tests share.
#pragma once

#include <cstddef>
#include <string_view>

namespace qrytide::testing {

// Whether text holds part.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// How often part occurs in text (a prompt asked again, a log line repeated),
// overlapping occurrences included.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace qrytide::testing
