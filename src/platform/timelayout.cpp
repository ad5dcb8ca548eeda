// Reference layouts: writing a time with one and reading one back.
#include <limits>
#include <span>

#include "platform/timefmt.h"
#include "platform/timefmt_impl.h"

namespace qrytide::platform {

using namespace timeimpl;

// ---------------------------------------------------------------- layouts

namespace {

// Ordered as weekday() counts, with Sunday at 0. The month tables start at January and are indexed
// with month - 1.
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The elements a layout can hold. Both Time::format and parseTime treat a value without its own
// case as a numeric zone offset, so a new element needs a case in each.
enum class Std {
  none,
  longMonth,         // "January"
  month,             // "Jan"
  numMonth,          // "1"
  zeroMonth,         // "01"
  longWeekDay,       // "Monday"
  weekDay,           // "Mon"
  day,               // "2"
  underDay,          // "_2"
  zeroDay,           // "02"
  underYearDay,      // "__2"
  zeroYearDay,       // "002"
  hour,              // "15"
  hour12,            // "3"
  zeroHour12,        // "03"
  minute,            // "4"
  zeroMinute,        // "04"
  second,            // "5"
  zeroSecond,        // "05"
  longYear,          // "2006"
  year,              // "06"
  pm,                // "PM"
  lowerPm,           // "pm"
  tz,                // "MST"
  iso8601TZ,         // "Z0700"
  iso8601SecondsTZ,  // "Z070000"
  iso8601ShortTZ,    // "Z07"
  iso8601ColonTZ,    // "Z07:00"
  iso8601ColonSecondsTZ,  // "Z07:00:00"
  numTZ,             // "-0700"
  numSecondsTZ,      // "-070000"
  numShortTZ,        // "-07"
  numColonTZ,        // "-07:00"
  numColonSecondsTZ,  // "-07:00:00"
  fracSecond0,       // ".0", ".00", ... exactly that many digits
  fracSecond9,       // ".9", ".99", ... trailing zeros dropped
};

// The views point into the layout given to nextChunk and are valid just as long as that text. With
// std none, prefix is the whole layout and suffix is empty.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::none;
  std::string_view elem;    // the element's own text in the layout
  std::string_view suffix;  // the rest of the layout
  int digits = 0;           // fraction digits
  char sep = '.';           // fraction separator
};

bool isDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool startsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Splits the layout at its first element.
Chunk nextChunk(std::string_view layout) {
  // Scans from the left and stops at the first element. Where one spelling begins another, the
  // longer is tried first, otherwise "January" would be read as "Jan" followed by the literal
  // "uary".
  auto at = [&](std::size_t i, std::size_t len, Std std) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.elem = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  auto has = [&](std::size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    switch (c) {
      case 'J':
        if (has(i, "January")) return at(i, 7, Std::longMonth);
        // A lower-case letter after "Jan" means an ordinary word, so "Janitor" stays literal text;
        // "Mon" is treated alike.
        if (has(i, "Jan") && !startsLower(layout.substr(i + 3))) return at(i, 3, Std::month);
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, 6, Std::longWeekDay);
        if (has(i, "Mon") && !startsLower(layout.substr(i + 3))) return at(i, 3, Std::weekDay);
        if (has(i, "MST")) return at(i, 3, Std::tz);
        break;
      case '0':
        // The second digit picks the entry: "04" takes index 3, the minute. "00" and "07" are not
        // elements here.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZero[] = {Std::zeroMonth, Std::zeroDay,    Std::zeroHour12,
                                          Std::zeroMinute, Std::zeroSecond, Std::year};
          return at(i, 2, kZero[layout[i + 1] - '1']);
        }
        if (has(i, "002")) return at(i, 3, Std::zeroYearDay);
        break;
      case '1':
        if (has(i, "15")) return at(i, 2, Std::hour);
        // A lone 1 counts as the month wherever it stands, and 2 to 5 are taken in the same way,
        // so a layout cannot carry these digits as plain text.
        return at(i, 1, Std::numMonth);
      case '2':
        if (has(i, "2006")) return at(i, 4, Std::longYear);
        return at(i, 1, Std::day);
      case '_':
        if (has(i, "_2")) {
          if (has(i + 1, "2006")) return at(i + 1, 4, Std::longYear);  // a literal "_", then the year
          return at(i, 2, Std::underDay);
        }
        if (has(i, "__2")) return at(i, 3, Std::underYearDay);
        break;
      case '3': return at(i, 1, Std::hour12);
      case '4': return at(i, 1, Std::minute);
      case '5': return at(i, 1, Std::second);
      case 'P':
        if (has(i, "PM")) return at(i, 2, Std::pm);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, 2, Std::lowerPm);
        break;
      case '-':
        // The order of tests matters: "-0700" begins "-070000", "-07:00" begins "-07:00:00", and
        // "-07" begins them all.
        if (has(i, "-070000")) return at(i, 7, Std::numSecondsTZ);
        if (has(i, "-07:00:00")) return at(i, 9, Std::numColonSecondsTZ);
        if (has(i, "-0700")) return at(i, 5, Std::numTZ);
        if (has(i, "-07:00")) return at(i, 6, Std::numColonTZ);
        if (has(i, "-07")) return at(i, 3, Std::numShortTZ);
        break;
      case 'Z':
        // Longest first, as for the signed forms. These differ when written: appendOffset puts a
        // plain "Z" for offset zero.
        if (has(i, "Z070000")) return at(i, 7, Std::iso8601SecondsTZ);
        if (has(i, "Z07:00:00")) return at(i, 9, Std::iso8601ColonSecondsTZ);
        if (has(i, "Z0700")) return at(i, 5, Std::iso8601TZ);
        if (has(i, "Z07:00")) return at(i, 6, Std::iso8601ColonTZ);
        if (has(i, "Z07")) return at(i, 3, Std::iso8601ShortTZ);
        break;
      case '.':
      case ',':
        // In "2006.02.01" the zero after the point is followed by another digit, so this is no
        // fraction; the scan moves on one byte and finds "02" as the day.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!isDigitAt(layout, j)) {  // only a run of one repeated digit is a fraction
            Chunk r = at(i, j - i, ch == '0' ? Std::fracSecond0 : Std::fracSecond9);
            // Leaves out the separator, so ".000" has three digits. The separator is kept as well,
            // and format writes a comma if the layout has one.
            r.digits = static_cast<int>(j - i - 1);
            r.sep = c;
            return r;
          }
        }
        break;
      default: break;
    }
  }
  // Without an element the whole text is literal, and std none ends the loops of format and
  // parseTime.
  Chunk r;
  r.prefix = layout;
  return r;
}

// width is the least number of digits and does not count the sign: -5 with width 2 gives "-05".
// Longer numbers are not cut, and width 0 pads nothing.
void appendInt(std::string& b, std::int64_t x, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  char buf[24];
  std::size_t w = putInt(buf, sizeof buf, u);
  for (int pad = width - static_cast<int>(sizeof buf - w); pad > 0; --pad) b += '0';
  b.append(buf + w, sizeof buf - w);
}

bool isIso(Std s) {
  return s == Std::iso8601TZ || s == Std::iso8601SecondsTZ || s == Std::iso8601ShortTZ ||
         s == Std::iso8601ColonTZ || s == Std::iso8601ColonSecondsTZ;
}
// This and the next two tests describe an offset's spelling by traits, so that appendOffset can
// build each form from the same steps. parseTime uses the last two to choose where to slice the
// value.
bool hasColon(Std s) {
  return s == Std::iso8601ColonTZ || s == Std::numColonTZ || s == Std::iso8601ColonSecondsTZ ||
         s == Std::numColonSecondsTZ;
}
bool hasSeconds(Std s) {
  return s == Std::iso8601SecondsTZ || s == Std::numSecondsTZ || s == Std::iso8601ColonSecondsTZ ||
         s == Std::numColonSecondsTZ;
}
bool isShort(Std s) { return s == Std::numShortTZ || s == Std::iso8601ShortTZ; }

// Works in minutes: 19800 seconds are 330 minutes, written as "+05:30" for "-07:00", "+0530" for
// "-0700" and "+05" for the short form, which drops the minutes.
void appendOffset(std::string& b, Std std, int offset) {
  if (offset == 0 && isIso(std)) {
    b += 'Z';
    return;
  }
  int zone = offset / 60;
  int abs = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    abs = -abs;
  } else {
    b += '+';
  }
  appendInt(b, zone / 60, 2);
  if (hasColon(std)) b += ':';
  if (!isShort(std)) appendInt(b, zone % 60, 2);
  if (hasSeconds(std)) {
    if (hasColon(std)) b += ':';
    appendInt(b, abs % 60, 2);
  }
}

void appendNano(std::string& b, int nanosec, const Chunk& c) {
  bool trim = c.std == Std::fracSecond9;
  // A ".9" style fraction vanishes together with its separator when there are no nanoseconds; a
  // ".0" style one is still written.
  if (trim && (c.digits == 0 || nanosec == 0)) return;
  b += c.sep;
  std::size_t start = b.size();
  appendInt(b, nanosec, 9);
  // All nine digits are written and then cut, so the value is truncated and not rounded:
  // 129'999'999 with ".00" gives ".12". A request for more than nine digits still yields nine.
  if (c.digits < 9) b.resize(start + c.digits);
  // placeholder
  if (trim) {
    while (!b.empty() && b.back() == '0') b.pop_back();
    // The cut can leave zeros alone: 5'000'000 ns with ".99" becomes "00", then nothing, and the
    // separator must go too.
    if (!b.empty() && b.back() == c.sep) b.pop_back();
  }
}

}  // namespace

std::string Time::format(std::string_view layout) const {
  // The civil fields and the day of the year are computed once for the whole layout, since each
  // takes a calendar conversion.
  Civil c = civil(*this);
  int yday = yearDay();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = nextChunk(layout);
    // The literal text goes out before the test for none, otherwise whatever follows the last
    // element would be lost.
    b.append(ch.prefix);
    if (ch.std == Std::none) break;
    layout = ch.suffix;
    switch (ch.std) {
      // The second remainder keeps a negative year in 0..99: year -1 is written as "99".
      case Std::year: appendInt(b, (c.year % 100 + 100) % 100, 2); break;
      case Std::longYear: appendInt(b, c.year, 4); break;
      case Std::month: b.append(kShortMonths[c.month - 1]); break;
      case Std::longMonth: b.append(kLongMonths[c.month - 1]); break;
      case Std::numMonth: appendInt(b, c.month, 0); break;
      case Std::zeroMonth: appendInt(b, c.month, 2); break;
      case Std::weekDay: b.append(kShortDays[weekday()]); break;
      case Std::longWeekDay: b.append(kLongDays[weekday()]); break;
      case Std::day: appendInt(b, c.day, 0); break;
      case Std::underDay:
        if (c.day < 10) b += ' ';
        appendInt(b, c.day, 0);
        break;
      case Std::zeroDay: appendInt(b, c.day, 2); break;
      case Std::underYearDay:
        // The two tests add up, so the field is always three wide: day 5 gets two blanks and day
        // 42 gets one.
        if (yday < 100) b += ' ';
        if (yday < 10) b += ' ';
        appendInt(b, yday, 0);
        break;
      case Std::zeroYearDay: appendInt(b, yday, 3); break;
      case Std::hour: appendInt(b, c.hour, 2); break;
      case Std::hour12:
      case Std::zeroHour12: {
        // Hours 0 and 12 both leave 0 and are shown as 12; hour 13 is shown as 1.
        int hr = c.hour % 12;
        appendInt(b, hr == 0 ? 12 : hr, ch.std == Std::zeroHour12 ? 2 : 0);
        break;
      }
      case Std::minute: appendInt(b, c.minute, 0); break;
      case Std::zeroMinute: appendInt(b, c.minute, 2); break;
      case Std::second: appendInt(b, c.second, 0); break;
      case Std::zeroSecond: appendInt(b, c.second, 2); break;
      case Std::pm: b += c.hour >= 12 ? "PM" : "AM"; break;
      case Std::lowerPm: b += c.hour >= 12 ? "pm" : "am"; break;
      case Std::tz:
        // The name is empty by default after in(), so a time shown at 19800 seconds prints "+0530"
        // for "MST".
        if (!zone().empty()) {
          b.append(zone());
        } else {  // no name known: the numeric offset
          int z = offset_ / 60;
          if (z < 0) {
            b += '-';
            z = -z;
          } else {
            b += '+';
          }
          appendInt(b, z / 60, 2);
          appendInt(b, z % 60, 2);
        }
        break;
      case Std::fracSecond0:
      case Std::fracSecond9: appendNano(b, nsec_, ch); break;
      default: appendOffset(b, ch.std, offset_); break;
    }
  }
  return b;
}

// ---------------------------------------------------------------- parsing

namespace {

// Quotes a value inside a parse error: only `"` and `\` are escaped, bytes
// outside printable ASCII are written as \xNN.
std::string errQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The byte is unsigned so that c >> 4 stays within the table: 0xc2 gives index 12. As a negative
  // char it would index before the table.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the layout's literal prefix from the value.
bool skipPrefix(std::string_view& value, std::string_view prefix) {
  // A run of blanks in the layout matches a run of any length in the value. On a mismatch value
  // has already moved up to the offending text, which is what the caller quotes in its error.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A value that has ended passes here, so blanks at the end of a layout need no match.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutSpace(prefix);
      value = cutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// A signed decimal integer making up the whole text.
bool atoi(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign. out keeps its old value on failure.
  if (s.empty()) return false;
  std::int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
    // Testing after each digit keeps x far from overflowing 64 bits, however long the text is.
    if (x > std::numeric_limits<int>::max()) return false;
  }
  out = static_cast<int>(neg ? -x : x);
  return true;
}

// One or two digits (exactly two when fixed).
bool getNum(std::string_view& s, bool fixed, int& out) {
  // Takes a second digit whenever there is one, so "123" reads as 12 and leaves "3". On failure s
  // is left untouched for the error message.
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool getNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  // Stops after three digits, so a fourth stays in s for the next element or literal.
  for (; i < 3 && isDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Compares without regard to ASCII case, so "JAN" and "jan" both match "Jan". Without a match
// value and index stay as they were.
bool lookupName(std::span<const std::string_view> names, std::string_view& value, int& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto name = names[i];
    if (value.size() < name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      char a = value[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) {
      index = static_cast<int>(i);
      value.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// The fraction ".ddd" in the first n bytes of value, as nanoseconds.
bool parseNanos(std::string_view value, std::size_t n, int& nsec, std::string& rangeErr) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // n includes the separator, so ten bytes hold nine digits; further digits are dropped without
  // rounding.
  if (n > 10) n = 10;
  int ns = 0;
  if (!atoi(value.substr(1, n - 1), ns)) return false;
  // atoi accepts a sign, so a text such as ".-5" gets this far and is reported as a range error.
  if (ns < 0) {
    rangeErr = "fractional second";
    return true;
  }
  // Scales the digits read to nanoseconds: ".25" has n = 3 and ns = 25, and seven steps make it
  // 250'000'000.
  for (std::size_t i = n; i < 10; ++i) ns *= 10;
  nsec = ns;
  return true;
}

// The length of a zone abbreviation at the start of value, or 0.
std::size_t zoneNameLength(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two names contain a lower-case letter, at which the count of capitals below would stop.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3;
  std::size_t n = 0;
  while (n < 6 && n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
  switch (n) {
    case 3: return 3;
    // Four letters count as a zone when they end in T, as "CEST" does, with "WITA" as the
    // exception. Runs of six or more capitals are refused.
    case 4: return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

}  // namespace

// Walks layout and value in step, one element at a time, and merely collects fields. Whatever
// depends on several fields, such as AM/PM, the day of the year, the length of the month and the
// zone, waits until the loop is done, because a layout may name its elements in any order.
Result<Time> parseTime(std::string_view layout, std::string_view value) {
  // layout and value shrink as they are read, while the error texts quote them in full.
  const std::string_view alayout = layout, avalue = value;
  auto cannot = [&](std::string_view valueElem, std::string_view layoutElem) {
    return fail("parsing time " + errQuote(avalue) + " as " + errQuote(alayout) + ": cannot parse " +
                errQuote(valueElem) + " as " + errQuote(layoutElem));
  };
  auto message = [&](std::string_view msg) { return fail("parsing time " + errQuote(avalue) + std::string(msg)); };

  std::string rangeErr;
  bool amSet = false, pmSet = false;
  // For month, day and yday, -1 means not seen. A 0 read from the text is thus told apart from a
  // missing field and refused.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zoneOffset = -1;
  bool haveOffset = false;
  std::string zoneName;

  for (;;) {
    Chunk ch = nextChunk(layout);
    if (!skipPrefix(value, ch.prefix)) return cannot(value, ch.prefix);
    if (ch.std == Std::none) {
      if (!value.empty()) return message(": extra text: " + errQuote(value));
      break;
    }
    layout = ch.suffix;
    bool good = true;
    int ignored = 0;
    switch (ch.std) {
      case Std::year:
        if (value.size() < 2) {
          good = false;
          break;
        }
        good = atoi(value.substr(0, 2), year);
        value.remove_prefix(2);
        // Two digits cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        if (good) year += year >= 69 ? 1900 : 2000;
        break;
      case Std::longYear:
        // The digit test refuses a sign, which atoi alone would accept.
        if (value.size() < 4 || !isDigitAt(value, 0)) {
          good = false;
          break;
        }
        good = atoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case Std::month:
        good = lookupName(kShortMonths, value, month);
        // The table index starts at 0 and months at 1. After a failed lookup the number is not
        // used, as the loop returns an error below.
        ++month;
        break;
      case Std::longMonth:
        good = lookupName(kLongMonths, value, month);
        ++month;
        break;
      case Std::numMonth:
      case Std::zeroMonth:
        good = getNum(value, ch.std == Std::zeroMonth, month);
        if (good && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      // The weekday must be a known name but is not compared with the date.
      case Std::weekDay: good = lookupName(kShortDays, value, ignored); break;
      case Std::longWeekDay: good = lookupName(kLongDays, value, ignored); break;
      case Std::day:
      case Std::underDay:
      case Std::zeroDay:
        if (ch.std == Std::underDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        good = getNum(value, ch.std == Std::zeroDay, day);
        break;
      case Std::underYearDay:
      case Std::zeroYearDay:
        for (int i = 0; i < 2; ++i)
          if (ch.std == Std::underYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        good = getNum3(value, ch.std == Std::zeroYearDay, yday);
        break;
      case Std::hour:
        good = getNum(value, false, hour);
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case Std::hour12:
      case Std::zeroHour12:
        good = getNum(value, ch.std == Std::zeroHour12, hour);
        // Both 0 and 12 are accepted; the AM or PM marker is applied after the loop.
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case Std::minute:
      case Std::zeroMinute:
        good = getNum(value, ch.std == Std::zeroMinute, min);
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case Std::second:
      case Std::zeroSecond: {
        good = getNum(value, ch.std == Std::zeroSecond, sec);
        // 60 is out of range as well, so "23:59:60" is refused.
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction in the value that the layout does not spell out.
        if (good && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
          // If the layout's next element is a fraction, the digits are left for it; consuming them
          // here would leave that element nothing to read.
          Std next = nextChunk(layout).std;
          if (next == Std::fracSecond0 || next == Std::fracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && isDigitAt(value, n)) ++n;
          good = parseNanos(value, n, nsec, rangeErr);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::pm:
      case Std::lowerPm: {
        if (value.size() < 2) {
          good = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = ch.std == Std::pm;
        // The case must match the layout: "PM" does not accept "pm".
        if (p == (upper ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          amSet = true;
        } else {
          good = false;
        }
        break;
      }
      case Std::tz: {
        // UTC needs no lookup, and after the loop it takes precedence over a numeric offset.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        std::size_t n = zoneNameLength(value);
        if (n == 0) {
          good = false;
          break;
        }
        zoneName = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Std::fracSecond0: {
        // Exactly as many digits as the layout shows, plus the separator, are taken; a shorter
        // value is an error.
        std::size_t n = 1 + static_cast<std::size_t>(ch.digits);
        if (value.size() < n) {
          good = false;
          break;
        }
        good = parseNanos(value, n, nsec, rangeErr);
        value.remove_prefix(n);
        break;
      }
      case Std::fracSecond9: {
        // This form is optional: without a separator and a digit nothing is consumed and nsec
        // stays as it was. The number of nines in the layout does not limit the digits read, which
        // may be up to nine.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) break;
        std::size_t i = 0;
        while (i < 9 && isDigitAt(value, i + 1)) ++i;
        good = parseNanos(value, 1 + i, nsec, rangeErr);
        value.remove_prefix(1 + i);
        break;
      }
      default: {  // numeric zone offsets
        if ((ch.std == Std::iso8601TZ || ch.std == Std::iso8601ShortTZ || ch.std == Std::iso8601ColonTZ) &&
            !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // ss starts as "00" so that forms without seconds pass through the same conversion below.
        // Each branch checks the length before it slices at fixed positions.
        std::string_view sign, hh, mm, ss = "00";
        if (ch.std == Std::iso8601ColonTZ || ch.std == Std::numColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            good = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (isShort(ch.std)) {
          if (value.size() < 3) {
            good = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (ch.std == Std::iso8601ColonSecondsTZ || ch.std == Std::numColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            good = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (hasSeconds(ch.std)) {
          if (value.size() < 7) {
            good = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            good = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        good = atoi(hh, h) && atoi(mm, m) && atoi(ss, s);
        // For "+05:30" this is (5 * 60 + 30) * 60 = 19800 seconds; the sign is applied afterwards.
        zoneOffset = (h * 60 + m) * 60 + s;
        haveOffset = true;
        if (sign == "-") {
          zoneOffset = -zoneOffset;
        } else if (sign != "+") {
          good = false;
        }
        break;
      }
    }
    // A number out of range has been read well, so good alone would let it through. This test
    // comes first to give the more exact message.
    if (!rangeErr.empty()) return message(": " + rangeErr + " out of range");
    if (!good) return cannot(value, ch.elem);
  }

  // 12 PM stays 12 and 12 AM becomes 0, while 3 PM becomes 15.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int d = 0, m = 0;
    // The table below is for common years. In a leap year day 60 is 29 February, and later days
    // move down by one: day 61 becomes 60, which is 1 March.
    if (isLeap(year)) {
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Comes after the leap shift, so 366 passes in a leap year and fails in others.
    if (yday < 1 || yday > 365) return message(": day-of-year out of range");
    if (m == 0) {
      // The first guess is right or one month short, as no month is longer than 31 days. Day 60
      // gives month 2; 59 days lie before March, fewer than 60, so it becomes month 3 with d = 60
      // - 59 = 1.
      m = (yday - 1) / 31 + 1;
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    // A month or day that was also given must agree with the day of the year.
    if (month >= 0 && month != m) return message(": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return message(": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Waits for the year, on which the length of February depends: 29 February passes for 2024 but
  // not for 2023. month is within 1..12 by now, as daysIn requires.
  if (day < 1 || day > daysIn(month, year)) return message(": day out of range");

  if (utc) return Time::date(year, month, day, hour, min, sec, nsec, 0, "UTC");
  if (haveOffset) {
    // Reads the fields as if they were UTC and then takes the offset away: 12:00 at +3600 is the
    // instant 11:00 UTC.
    Time t = Time::date(year, month, day, hour, min, sec, nsec, 0, "UTC");
    LocalZone lz = localZoneAt(t.unix() - zoneOffset);
    Time shifted = t.add(Duration(std::chrono::seconds(-zoneOffset)));
    // If the local zone has this offset at that instant, and no other name was read, the result
    // carries the local abbreviation. Otherwise it keeps the name from the text, which may be
    // empty.
    if (lz.offset == zoneOffset && (zoneName.empty() || zoneName == lz.name)) return shifted.in(zoneOffset, lz.name);
    return shifted.in(zoneOffset, zoneName);
  }
  if (!zoneName.empty()) {
    Time t = Time::date(year, month, day, hour, min, sec, nsec, 0, "UTC");
    LocalZone lz = localZoneAt(t.unix());
    // An abbreviation alone has a known offset when it is the local zone's own; that offset is
    // then subtracted to get the instant.
    if (zoneName == lz.name) return t.add(Duration(std::chrono::seconds(-lz.offset))).in(lz.offset, lz.name);
    int off = 0;
    if (zoneName.size() > 3 && zoneName.starts_with("GMT") && atoi(std::string_view(zoneName).substr(3), off)) {
      off *= 3600;
    }
    // With off at 0 the fields are taken as UTC, and the name is kept for display.
    return t.add(Duration(std::chrono::seconds(-off))).in(off, zoneName);
  }
  // No zone was read at all, so the fields count as UTC.
  return Time::date(year, month, day, hour, min, sec, nsec, 0, "UTC");
}

}  // namespace qrytide::platform
