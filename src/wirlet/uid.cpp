/*
 * Converts a 16-byte identifier between raw bytes, hexadecimal text, JSON and its database value.
 * Text goes through DecodeHex into Set, which reports errors; UIDFromString turns them into the
 * zero UID, and the JSON readers and EqualsHex inherit that. Scan stays strict about length.
 */
#include "wirlet/uid.h"
#include "platform/hex.h"

#include <algorithm>

#include <fmt/format.h>

namespace qrytide::wirlet {

namespace {
platform::Error invalidByte(unsigned char c) {
  // The byte taken as a code point, in the "U+0067 'g'" form; unprintable
  // ones without the quoted character.
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if ((c >= 0x20 && c < 0x7f) || (c > 0xa0 && c != 0xad)) {
    // Code points from 0x80 up take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
    std::string ch = c < 0x80 ? std::string(1, char(c))
                              : std::string{char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f))};
    text += " '" + ch + "'";
  }
  return platform::Error(std::move(text));
}
}  // namespace

platform::Result<std::vector<std::uint8_t>> DecodeHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // j stands on the second digit of a pair, so an odd length leaves its last digit at j - 1: "abc"
  // ends with j = 3.
  std::size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = platform::hexDigitValue(hex[j - 1]), b = platform::hexDigitValue(hex[j]);
    if (a < 0) return platform::fail(invalidByte(hex[j - 1]));
    if (b < 0) return platform::fail(invalidByte(hex[j]));
    out.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  if (hex.size() % 2 == 1) {
    // A bad last digit is reported before the odd length: "abg" names 'g'.
    if (platform::hexDigitValue(hex[j - 1]) < 0) return platform::fail(invalidByte(hex[j - 1]));
    return platform::fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string UID::String() const {
  return platform::hexEncode(b_);
}

platform::Status UID::Set(std::string_view hex) {
  QRY_TRY(auto bytes, DecodeHex(hex));
  std::copy_n(bytes.begin(), std::min(bytes.size(), b_.size()), b_.begin());
  return platform::ok();
}

bool UID::EqualsHex(std::string_view hex) const { return Equals(UIDFromString(hex)); }

bool UID::IsZero() const {
  return std::all_of(b_.begin(), b_.end(), [](auto c) { return c == 0; });
}

// Below two bytes there are no quotes to strip, and size() - 2 would wrap around.
void UID::UnmarshalJSON(std::string_view raw) {
  *this = raw.size() < 2 ? UID() : UIDFromString(raw.substr(1, raw.size() - 2));
}

platform::Status UID::Scan(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != b_.size()) return platform::fail("invalid UID: want 16 bytes");
  std::copy(bytes.begin(), bytes.end(), b_.begin());
  return platform::ok();
}

UID UIDFromString(std::string_view hex) {
  UID u;
  // Starting from zeros pads short text: "ff" gives one 0xff byte and fifteen zeros.
  if (!u.Set(hex)) return UID();
  return u;
}

void jsonEncode(platform::json::Writer& w, const UID& v) { w.string(v.String()); }

platform::Status jsonDecode(const platform::json::Node& n, UID& v) {
  v.UnmarshalJSON(n.raw());
  return platform::ok();
}

}  // namespace qrytide::wirlet
