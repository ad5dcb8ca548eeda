/*
 * Turns durations into text and does the arithmetic of instants. A time is kept as seconds since
 * year 1 plus nanoseconds, with an offset and zone name used just for display, so changing the
 * zone leaves the instant alone. Civil fields are worked out on each request: the offset is added,
 * the sum is split into days and seconds, and the days go through civilFromDays. Time::date takes
 * the opposite way through daysFromCivil and subtracts the offset. The calendar helpers, putInt
 * and localZoneAt are shared with the layout code.
 */
#include "platform/timefmt.h"
#include "platform/timefmt_impl.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace qrytide::platform {

using namespace timeimpl;

// ---------------------------------------------------------------- durations

namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, without
// trailing zeros and without the point when the fraction is zero.
std::size_t putFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits come off the right end, and print turns on at the first nonzero one, which drops
  // trailing zeros but keeps inner ones. With prec 9, 1'050'000'000 writes ".05" and leaves v at
  // 1, the whole part that the caller prints next.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

std::size_t timeimpl::putInt(char* buf, std::size_t w, std::uint64_t v) {
  // Zero needs its own branch because the loop below would write no digit for it. The caller must
  // leave room for up to 20 digits before w.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}


// Fills the buffer from its end, so units and digits are put in reverse order. Below one second a
// single unit is chosen; from one second on, the lower units are written even when zero, so 7200 s
// gives "2h0m0s".
std::string Duration::string() const {
  char buf[32];
  std::size_t w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest 64-bit value,
  // whose positive counterpart does not fit a signed one.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the text grows backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFrac(buf, w, u, 9);
    // putFrac has already divided u by 10^9, so u now counts whole seconds.
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---------------------------------------------------------------- civil time

struct TimeAccess {
  // Cuts the zone name to seven bytes, so the last byte stays zero and zone() finds its end. nsec
  // is stored as given; callers must bring it into 0..999'999'999 first.
  static Time make(std::int64_t sec, std::int32_t nsec, std::int32_t offset, std::string_view zone) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    t.offset_ = offset;
    t.zone_.fill(0);
    std::memcpy(t.zone_.data(), zone.data(), std::min(zone.size(), t.zone_.size() - 1));
    return t;
  }
  static std::int64_t sec(const Time& t) { return t.sec_; }
  static constexpr std::int64_t kUnixToInternal = Time::kUnixToInternal;
};

namespace {

constexpr std::int64_t kDaysBeforeUnix = 719162;  // 0001-01-01 .. 1970-01-01
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds down where plain division rounds toward zero. floorDiv(-1, 86400) is -1, which leaves
// second 86399 of the previous day instead of a negative time of day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

namespace timeimpl {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so a leap day is the last day of its year and does not shift the
  // months before it.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306 and doe 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 yields 0..399. The last day of an era, 146096,
  // becomes 145999 and so year 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month indexes the table directly and must be 1..12.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Seconds since 0001-01-01 of the civil time in the time's own zone.
std::int64_t localSeconds(const Time& t) { return TimeAccess::sec(t) + t.offset(); }

Civil civil(const Time& t) {
  // Rounding down keeps rem in 0..86399 for negative seconds too, so the hour, minute and second
  // are never negative.
  std::int64_t s = localSeconds(t);
  std::int64_t days = floorDiv(s, 86400);
  std::int64_t rem = s - days * 86400;
  Civil c{};
  civilFromDays(days - kDaysBeforeUnix, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

LocalZone localZoneAt(std::int64_t unixSec) {
  LocalZone z;
  constexpr auto kMax = std::numeric_limits<std::time_t>::max();
  constexpr auto kMin = std::numeric_limits<std::time_t>::min();
  // The clamp matters where time_t is narrower than 64 bits. If the conversion below fails, the
  // default zone, UTC with offset 0, is returned.
  std::time_t tt = static_cast<std::time_t>(std::clamp<std::int64_t>(unixSec, kMin, kMax));
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return z;
  z.offset = static_cast<int>(tm.tm_gmtoff);
  std::memset(z.name, 0, sizeof z.name);
  if (tm.tm_zone != nullptr) std::strncpy(z.name, tm.tm_zone, sizeof z.name - 1);
  return z;
}

}  // namespace timeimpl

Time Time::now() { return fromChrono(std::chrono::system_clock::now()); }

Time Time::fromUnix(std::int64_t sec, std::int64_t nsec) {
  // nsec may have any size or sign: 0 s and -1 ns become -1 s and 999'999'999 ns.
  sec += floorDiv(nsec, kNanosPerSecond);
  nsec -= floorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return TimeAccess::make(sec + kUnixToInternal, static_cast<std::int32_t>(nsec), 0, "UTC").local();
}

Time Time::fromUnixNano(std::int64_t nsec) { return fromUnix(0, nsec); }

Time Time::fromChrono(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return fromUnixNano(ns);
}

std::chrono::system_clock::time_point Time::chrono() const {
  auto d = std::chrono::seconds(unix()) + std::chrono::nanoseconds(nsec_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

Time Time::date(int year, int month, int day, int hour, int min, int sec, int nsec, int offsetSeconds,
                std::string_view zone) {
  // Normalise month, then let the day/second arithmetic carry the rest.
  std::int64_t m = month - 1;
  // Month 0 gives m = -1, which floors to the year before and comes out as month 12.
  std::int64_t y = year + floorDiv(m, 12);
  m = m - floorDiv(m, 12) * 12 + 1;
  std::int64_t s = sec + floorDiv(nsec, kNanosPerSecond);
  std::int64_t ns = nsec - floorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  // Counting from the first of the month lets any day number carry over: day 0 is the last day of
  // the month before.
  std::int64_t days = daysFromCivil(y, m, 1) + (day - 1) + kDaysBeforeUnix;
  std::int64_t total = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{min} * 60 + s - offsetSeconds;
  return TimeAccess::make(total, static_cast<std::int32_t>(ns), offsetSeconds, zone);
}

Time Time::utc() const { return TimeAccess::make(sec_, nsec_, 0, "UTC"); }

Time Time::local() const {
  LocalZone z = localZoneAt(unix());
  return TimeAccess::make(sec_, nsec_, z.offset, z.name);
}

Time Time::in(int offsetSeconds, std::string_view zone) const {
  return TimeAccess::make(sec_, nsec_, offsetSeconds, zone);
}

int Time::year() const { return static_cast<int>(civil(*this).year); }
int Time::month() const { return civil(*this).month; }
int Time::day() const { return civil(*this).day; }
int Time::hour() const { return civil(*this).hour; }
int Time::minute() const { return civil(*this).minute; }
int Time::second() const { return civil(*this).second; }

int Time::weekday() const {
  // 0001-01-01 was a Monday.
  std::int64_t days = floorDiv(localSeconds(*this), 86400);
  // Day 0 is a Monday and must give 1, hence the shift by one; the floored remainder stays in 0..6
  // before year 1 too.
  return static_cast<int>((days + 1) - floorDiv(days + 1, 7) * 7);
}

int Time::yearDay() const {
  Civil c = civil(*this);
  return static_cast<int>(daysFromCivil(c.year, c.month, c.day) - daysFromCivil(c.year, 1, 1) + 1);
}

Time Time::add(Duration d) const {
  // Quotient and remainder share the sign of d, so ns ends between -999'999'999 and 1'999'999'998
  // and a single carry is enough.
  std::int64_t s = sec_ + d.count() / kNanosPerSecond;
  std::int64_t ns = nsec_ + d.count() % kNanosPerSecond;
  if (ns >= kNanosPerSecond) {
    ++s;
    ns -= kNanosPerSecond;
  } else if (ns < 0) {
    --s;
    ns += kNanosPerSecond;
  }
  return TimeAccess::make(s, static_cast<std::int32_t>(ns), offset_, zone());
}

Duration Time::sub(Time earlier) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Saturates without a 128-bit type (32-bit targets have none): an overflow
  // goes the way of the seconds' difference.
  std::int64_t s = 0, n = 0, d = 0;
  if (__builtin_sub_overflow(sec_, earlier.sec_, &s)) return Duration::nanoseconds(sec_ > earlier.sec_ ? kMax : kMin);
  if (__builtin_mul_overflow(s, kNanosPerSecond, &n) ||
      __builtin_add_overflow(n, static_cast<std::int64_t>(nsec_) - earlier.nsec_, &d)) {
    return Duration::nanoseconds(s > 0 ? kMax : kMin);
  }
  return Duration::nanoseconds(d);
}

}  // namespace qrytide::platform
