// UTF-8 decoding with the strict rules the text formats share: overlong
// forms, surrogates and code points past U+10FFFF are invalid, and an
// invalid sequence counts as one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrytide::platform::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;     // kRuneError when invalid
  std::size_t width;  // bytes consumed, 1 for an invalid byte
  bool valid;
};

// Decodes the rune at the start of s (s must not be empty).
constexpr Rune decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  constexpr Rune bad{kRuneError, 1, false};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {char32_t((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
inline void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace qrytide::platform::utf8
