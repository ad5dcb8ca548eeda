// Password-hash texts: PBKDF2 with HMAC-SHA-224 over an 8-character salt,
// stored as "pbkdf2:sha224:<iterations>$<salt>$<hex key>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrytide::vemo::password {

inline constexpr std::string_view kMethod = "pbkdf2";
inline constexpr std::string_view kDigest = "sha224";
inline constexpr std::size_t kSaltLength = 8;
inline constexpr std::size_t kKeyLength = 28;
// Iteration counts the callers choose: dashboard password and API key, and
// rule passwords and basic-authentication pairs ("user:password").
inline constexpr int kStrongIterations = 210000;
inline constexpr int kRuleIterations = 1000;

struct Hashed {
  std::string text;               // the password-hash text
  std::vector<std::uint8_t> key;  // the 28 derived bytes
};

// A fresh salt and the derivation. An iteration count below 1 is refused.
platform::Result<Hashed> Hash(std::string_view password, int iterations);

struct Parsed {
  std::string method;
  std::string digest;
  int iterations = 0;
  std::string salt;
  std::string key;  // the hexadecimal digits as written, not decoded
};

// Splits a hash text into its pieces; fails only with "invalid format". An
// iteration piece that is not a number reads as 0.
platform::Result<Parsed> Parse(std::string_view text);

// True when the candidate derives to the key (hexadecimal, either case). The
// comparison takes the same time wherever the bytes differ; a key that is not
// 28 bytes, or an iteration count below 1, never verifies.
bool Verify(std::string_view candidate, std::string_view salt, std::string_view keyHex,
            int iterations);

// Verify against a whole hash text; a text that does not parse matches no
// candidate. Blocking for as long as the derivation takes.
bool VerifyText(std::string_view candidate, std::string_view hashText);

namespace detail {
// Draws a salt from 63-bit random values, six bits a character, lowest bits
// first, ten draws a value; the sixth-bit value 63 picks nothing.
std::string drawSalt(const std::function<std::uint64_t()>& random63);
}  // namespace detail

}  // namespace qrytide::vemo::password
