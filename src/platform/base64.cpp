/*
 * Converts bytes to Base64 text and back through one encoder and one decoder that serve both
 * alphabets. The public functions only choose the alphabet or its reverse table, the padding and
 * the strictness. The decoder treats "=" as a foreign byte, so the standard form strips its
 * padding first. Malformed text gives nullopt, not a partial result.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace qrytide::platform {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> value, or -1 for bytes outside the alphabet.
using Table = std::array<std::int8_t, 256>;
constexpr Table makeTable(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr Table kStdTable = makeTable(kStd);
constexpr Table kUrlTable = makeTable(kUrl);

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from sign-extending into their neighbours' bits.
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16 | std::uint32_t(std::uint8_t(in[i + 1])) << 8 |
                      std::uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // Leftover bytes sit at the top of the 24-bit group with zeros below: "M" (0x4d) yields indices
  // 19 and 16, so "TQ", then "==" if padded.
  std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
  if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Decodes groups of up to four characters with no padding left in `in`.
// `strict`: the bits a short last group leaves unused must be zero.
std::optional<std::string> decodeUnpadded(std::string_view in, const Table& table, bool strict) {
  // A lone last character holds six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int d = table[static_cast<unsigned char>(c)];
    if (d < 0) return std::nullopt;
    // At most 12 bits are pending here, so the mask drops only bits already output.
    acc = (acc << 6 | static_cast<std::uint32_t>(d)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "TR" leaves the four bits 0001 and is refused when strict; otherwise it decodes to "M" just as
  // "TQ" does.
  if (strict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Lenient about unused bits, like the peers' standard decoder.
  return decodeUnpadded(text.substr(0, text.size() - pad), kStdTable, false);
}

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64UrlDecode(std::string_view text) { return decodeUnpadded(text, kUrlTable, true); }

}  // namespace qrytide::platform
