// Base64 in its two alphabets: the standard one with padding (HTTP Basic
// credentials) and the URL-safe one without padding (JOSE, random tokens).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrytide::platform {

// Standard alphabet, padded to a multiple of four characters.
std::string base64Encode(std::string_view bytes);
// Standard alphabet; the length must be a multiple of four, padding only at the end.
std::optional<std::string> base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64UrlEncode(std::string_view bytes);
// URL-safe alphabet without padding. Refuses "=", bytes outside the alphabet,
// an impossible length and unused bits that are not zero, so that each byte
// string has exactly one accepted text.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace qrytide::platform
