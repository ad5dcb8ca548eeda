// Civil-time helpers shared by the time formatting files. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/timefmt.h"

namespace qrytide::platform::timeimpl {

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// Writes v in decimal backwards into buf ending at w; returns the new start.
std::size_t putInt(char* buf, std::size_t w, std::uint64_t v);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d);
bool isLeap(std::int64_t y);
int daysIn(int month, std::int64_t year);
// The civil fields of a time in its own zone.
Civil civil(const Time& t);

// The local zone's offset and abbreviation at an instant.
struct LocalZone {
  int offset = 0;
  char name[8] = "UTC";
};
LocalZone localZoneAt(std::int64_t unixSec);

}  // namespace qrytide::platform::timeimpl
