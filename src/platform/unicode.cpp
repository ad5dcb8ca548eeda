/*
 * Lower-cases and trims UTF-8 text rune by rune. Lower-casing looks a rune up in a table of runs
 * and adds the delta of the run it falls in; trimming decodes inward from each end and stops at
 * the first rune that is not white space. A malformed byte is handled alone: it becomes U+FFFD in
 * lower-cased text and ends the trimming.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <iterator>

#include "platform/utf8.h"

namespace qrytide::platform::unicode {

namespace {

// Maps lo, lo + stride and so on up to hi, each by adding delta. With lo 0x100 and stride 2, 0x102
// is mapped and 0x101 is left alone. The lookup needs the runs sorted by lo and a stride that is
// not zero.
struct LowerRun {
  char32_t lo, hi;
  int stride, delta;
};

#include "platform/unicode_tables.inc"

bool isAscii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the rune that ends s starts (an invalid last byte is a rune of its own).
std::size_t lastRuneStart(std::string_view s) {
  // Needs a non-empty s, or size() - 1 wraps round.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && continuation(s[start])) --start;
  // The rune must also reach the end of s: for 'A' followed by 0x80 the walk stops at 'A', whose
  // width of 1 falls short of 2, so the stray 0x80 is returned alone.
  utf8::Rune r = utf8::decode(s.substr(start));
  return r.valid && start + r.width == s.size() ? start : s.size() - 1;
}

}  // namespace

char32_t toLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // The last run that starts at or before r.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                             [](char32_t v, const LowerRun& run) { return v < run.lo; });
  if (it == std::begin(kLowerRuns)) return r;
  const LowerRun& run = *std::prev(it);
  if (r > run.hi || (r - run.lo) % static_cast<char32_t>(run.stride) != 0) return r;
  return static_cast<char32_t>(static_cast<int>(r) + run.delta);
}

bool isSpace(char32_t r) { return std::find(std::begin(kSpaces), std::end(kSpaces), r) != std::end(kSpaces); }

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (isAscii(s)) {
    for (char c : s) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
  }
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    // The output can outgrow the reserved size, as one invalid byte turns into the three bytes of
    // U+FFFD.
    utf8::append(out, r.valid ? toLower(r.value) : utf8::kRuneError);
    s.remove_prefix(r.width);
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    if (!r.valid || !isSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    std::size_t start = lastRuneStart(s);
    utf8::Rune r = utf8::decode(s.substr(start));
    if (!r.valid || !isSpace(r.value)) break;
    s = s.substr(0, start);
  }
  return s;
}

}  // namespace qrytide::platform::unicode
