/*
 * Turns bytes from OpenSSL's random generator into 63-bit integers, and integers into hexadecimal
 * text. String passes Int to StringFrom as its source of draws.
 */
#include "vemo/crypto/rand/rand.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qrytide::vemo::rand {

std::int64_t Int() {
  constexpr std::uint64_t kExcluded = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    // Bytes are joined first to last, and a failed read aborts before b is used.
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1) {
      std::fputs("fatal: the system's random source failed\n", stderr);
      std::abort();
    }
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    v &= kExcluded;  // 63 uniform bits
    // Redrawing the top value, instead of folding it onto another, keeps the rest equally likely.
    if (v != kExcluded) return static_cast<std::int64_t>(v);
  }
}

std::string StringFrom(std::int64_t n, const std::function<std::int64_t()>& draw) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (n <= 0) n = 0;
  std::string out;
  // For n = 20 this makes 3 draws, 48 digits, cut to 20 below; a draw of 0x1234 begins "3412".
  out.reserve(static_cast<std::size_t>(n / 8 + 1) * 16);
  for (std::int64_t i = 0; i < n / 8 + 1; ++i) {
    auto v = static_cast<std::uint64_t>(draw());
    for (int byte = 0; byte < 8; ++byte, v >>= 8) {
      out.push_back(kHex[(v >> 4) & 0xf]);
      out.push_back(kHex[v & 0xf]);
    }
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string String(std::int64_t n) { return StringFrom(n, Int); }

}  // namespace qrytide::vemo::rand
