// Time-based one-time passcodes as authenticator apps compute them: HMAC-SHA-1
// over the 30-second step count, 6 digits, secrets of 20 random bytes written
// in Base32, and the "otpauth://" key URI the apps read from a QR code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::relay::totp {

// Times in whole seconds: steps are counted from the Unix epoch.
using Time = std::chrono::sys_seconds;

inline constexpr int kDigits = 6;
inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr std::size_t kSecretSize = 20;
// Passcodes of the steps just before and just after the current one are
// accepted too, for clocks that drift and visitors who type slowly.
inline constexpr int kSkew = 1;

// RFC 4648 Base32, upper case, without padding.
std::string base32Encode(std::string_view bytes);
// Accepts either case, ignores blanks and trailing "=" padding; nullopt for
// any other byte outside the alphabet or an impossible length.
std::optional<std::string> base32Decode(std::string_view text);

// The code of a raw key at the step counter (RFC 4226).
std::string hotp(std::string_view key, std::uint64_t counter, int digits = kDigits);
// The code of a Base32 secret at a time; empty when the secret does not decode.
std::string codeAt(std::string_view secret, Time t, int digits = kDigits);
// Whether the passcode is the secret's code at t's step or a neighbouring
// one; codes are compared in constant time.
bool validate(std::string_view passcode, std::string_view secret, Time t);

// An enrolment key: the secret and its key URI.
struct Key {
  std::string secret;  // 32 Base32 characters
  std::string url;     // "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
};
// A new key from the cryptographic random source.
platform::Result<Key> generate(std::string_view issuer, std::string_view account);
// The key URI of a secret.
std::string keyURL(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace qrytide::relay::totp
