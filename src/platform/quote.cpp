/*
 * Builds quoted text rune by rune. appendQuoted decodes the input and writes invalid bytes itself,
 * while valid runes go through appendEscaped, which quoteRune shares with the other quote
 * character. isPrint decides by table lookup what stays unescaped.
 */
#include "platform/quote.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/utf8.h"

namespace qrytide::platform {

namespace {

struct Range {
  char32_t lo, hi;
};

// The binary search in isPrint needs these ranges in ascending order without overlap; both ends
// are inclusive.
constexpr Range kPrint[] = {
#include "platform/quote_print.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Highest digit first: 0x7F with 2 digits is shifted by 4, then by 0, giving "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrint(char32_t r) {
  // Finds the first range that starts after r, so only the range before it can hold r.
  auto it = std::upper_bound(std::begin(kPrint), std::end(kPrint), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrint) && r <= std::prev(it)->hi;
}

namespace {

// One rune of a quoted text; `raw` is its UTF-8 form. The quote character
// and the backslash are escaped, printable runes kept.
void appendEscaped(std::string& out, char32_t r, std::string_view raw, char quote) {
  // Only the delimiter in use is escaped: an apostrophe stays plain inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (isPrint(r)) {
    out.append(raw);
  } else {
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscaped(out, r.value, s.substr(0, r.width), '"');
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

std::string quoteRune(char32_t r) {
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they are replaced before
  // encoding.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  std::string raw;
  utf8::append(raw, r);
  std::string out = "'";
  appendEscaped(out, r, raw, '\'');
  out += '\'';
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace qrytide::platform
