// Points in time and durations with the text forms the peers and the stored
// files use: RFC 3339 with the fraction trimmed, the compact duration text
// ("1m30s", "1.5s", "12ms"), and layouts written as the reference time
// "Mon Jan 2 15:04:05 MST 2006" ("2006/01/02 15:04:05", ...).
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::platform {

// A signed count of nanoseconds (about ±292 years). Converts implicitly from
// and to std::chrono durations, so `Duration d = 1500ms;` and timers work.
class Duration {
 public:
  constexpr Duration() = default;
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  static constexpr Duration nanoseconds(std::int64_t n) {
    Duration d;
    d.ns_ = n;
    return d;
  }

  constexpr std::int64_t count() const { return ns_; }  // nanoseconds
  constexpr operator std::chrono::nanoseconds() const { return std::chrono::nanoseconds(ns_); }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }
  constexpr std::int64_t milliseconds() const { return ns_ / 1'000'000; }
  constexpr double seconds() const { return static_cast<double>(ns_) / 1e9; }
  // The value rounded toward zero to a multiple of m (unchanged when m <= 0).
  constexpr Duration truncate(Duration m) const {
    return m.ns_ <= 0 ? *this : nanoseconds(ns_ - ns_ % m.ns_);
  }

  // "0s", "1.5s", "1m30s", "2h0m0s", "12ms", "1.5µs", "-3ns".
  std::string string() const;

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return nanoseconds(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return nanoseconds(a.ns_ - b.ns_); }
  friend constexpr Duration operator-(Duration a) { return nanoseconds(-a.ns_); }
  friend constexpr Duration operator*(Duration a, std::int64_t k) { return nanoseconds(a.ns_ * k); }
  friend constexpr Duration operator*(std::int64_t k, Duration a) { return nanoseconds(a.ns_ * k); }
  friend constexpr Duration operator/(Duration a, std::int64_t k) { return nanoseconds(a.ns_ / k); }
  constexpr Duration& operator+=(Duration b) { ns_ += b.ns_; return *this; }
  constexpr Duration& operator-=(Duration b) { ns_ -= b.ns_; return *this; }

 private:
  std::int64_t ns_ = 0;
};

// Reference layouts (the reference time is Mon Jan 2 15:04:05 MST 2006).
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
// HTTP dates: format a time in UTC with this layout ("GMT" is literal text).
inline constexpr std::string_view kHTTPDate = "Mon, 02 Jan 2006 15:04:05 GMT";
// The log line stamp, "2024/05/01 17:03:09".
inline constexpr std::string_view kLogStamp = "2006/01/02 15:04:05";
// The default text of a time ("%v").
inline constexpr std::string_view kTimeString = "2006-01-02 15:04:05.999999999 -0700 MST";

// An instant with nanosecond precision plus the zone offset it is shown in.
// The default value is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  constexpr Time() = default;

  // The current time in the local zone.
  static Time now();
  // An instant given as Unix time, shown in the local zone.
  static Time fromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time fromUnixNano(std::int64_t nsec);
  static Time fromChrono(std::chrono::system_clock::time_point tp);
  // A civil date and time in the zone `offsetSeconds` east of UTC, named
  // `zone` ("" prints as the numeric offset for the "MST" element).
  // Out-of-range fields are normalised (month 13 is January of the next year).
  static Time date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   int offsetSeconds = 0, std::string_view zone = "UTC");

  bool isZero() const { return sec_ == 0 && nsec_ == 0; }
  Time utc() const;
  Time local() const;
  // The same instant shown at a fixed offset.
  Time in(int offsetSeconds, std::string_view zone = "") const;

  std::int64_t unix() const { return sec_ - kUnixToInternal; }
  std::int64_t unixNano() const { return unix() * 1'000'000'000 + nsec_; }
  std::int64_t unixMilli() const { return unix() * 1000 + nsec_ / 1'000'000; }
  std::chrono::system_clock::time_point chrono() const;
  int nanosecond() const { return nsec_; }
  int offset() const { return offset_; }
  std::string_view zone() const { return std::string_view(zone_.data()); }

  // Civil fields in the time's own zone.
  int year() const;
  int month() const;    // 1..12
  int day() const;      // 1..31
  int hour() const;
  int minute() const;
  int second() const;
  int weekday() const;  // 0 = Sunday
  int yearDay() const;  // 1..366

  Time add(Duration d) const;
  Duration sub(Time earlier) const;  // saturates at the Duration range
  friend Time operator+(Time t, Duration d) { return t.add(d); }
  friend Time operator-(Time t, Duration d) { return t.add(-d); }
  friend Duration operator-(Time a, Time b) { return a.sub(b); }

  // Ordered and compared as instants; the zone is not part of the identity.
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }

  // The time written with a reference layout.
  std::string format(std::string_view layout) const;
  // RFC 3339 with the fraction of a second when not zero (trailing zeros dropped).
  std::string rfc3339Nano() const { return format(kRFC3339Nano); }
  std::string string() const { return format(kTimeString); }

 private:
  // Seconds between 0001-01-01 and 1970-01-01.
  static constexpr std::int64_t kUnixToInternal = 62135596800;
  friend struct TimeAccess;

  std::int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;  // seconds east of UTC
  std::array<char, 8> zone_{'U', 'T', 'C', 0, 0, 0, 0, 0};
};

// Reads a time written with a reference layout. Fields the layout lacks are
// zero; a fraction of a second after the seconds is accepted even when the
// layout has none. Errors read as "parsing time "x" as "layout": cannot
// parse "y" as "2006"" or "parsing time "x": month out of range".
Result<Time> parseTime(std::string_view layout, std::string_view value);
inline Result<Time> parseRFC3339(std::string_view value) { return parseTime(kRFC3339, value); }

}  // namespace qrytide::platform

// `fmt::format("{}", d)` prints the duration text and a time its default text.
template <>
struct fmt::formatter<qrytide::platform::Duration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qrytide::platform::Duration& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.string(), ctx);
  }
};
template <>
struct fmt::formatter<qrytide::platform::Time> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qrytide::platform::Time& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.string(), ctx);
  }
};
