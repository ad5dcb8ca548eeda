/*
 * Makes and checks salted password hashes. Hash draws a salt, derives the key and formats both
 * into one text; VerifyText takes such a text apart with Parse and hands the pieces to Verify,
 * which derives again with the stored salt and iteration count and compares. The salt goes into
 * the derivation as its characters, so the text form needs no decoding. A failure inside OpenSSL
 * is thrown, not returned as a Result.
 */
#include "vemo/password/password.h"
#include "platform/hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace qrytide::vemo::password {
namespace {

// The digit 0 appears twice, so it is drawn twice as often as the others.
constexpr std::string_view kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890";
// Ten draws of six bits use 60 of the 63 bits; the top three are discarded.
constexpr int kDrawsPerValue = 10;

std::uint64_t secureRandom63() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("system random source failed");
  }
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v & 0x7fffffffffffffffULL;
}

std::vector<std::uint8_t> derive(std::string_view password, std::string_view salt,
                                 int iterations) {
  // The vector's size tells PBKDF2 how many bytes to produce; 28 is exactly one SHA-224 output.
  std::vector<std::uint8_t> key(kKeyLength);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha224(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw std::runtime_error("PBKDF2 derivation failed");
  }
  return key;
}

// Decodes pairs of digits up to the first character that is not one; a final
// unpaired digit is dropped.
std::vector<std::uint8_t> decodeHexPrefix(std::string_view text) {
  std::vector<std::uint8_t> out;
  // "4a4" gives the single byte 0x4a, and "4x4a" gives nothing, since decoding stops at the first
  // bad pair.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = platform::hexDigitValue(text[i]);
    int lo = platform::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Empty pieces are kept: "a::b" gives three parts and an empty text gives one, so Parse can rely
// on the count. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal integer with an optional sign; anything else (or out of range) is 0.
int parseIterations(std::string_view piece) {
  // from_chars accepts a minus sign but not a plus.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end check turns "1000x" into 0 instead of 1000. Negative numbers pass through, and Verify
  // refuses them like 0.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return value;
}

}  // namespace

namespace detail {
std::string drawSalt(const std::function<std::uint64_t()>& random63) {
  std::string salt(kSaltLength, '\0');
  std::size_t remaining = kSaltLength;
  while (remaining > 0) {
    std::uint64_t bits = random63();
    for (int draw = 0; draw < kDrawsPerValue && remaining > 0; ++draw, bits >>= 6) {
      std::size_t index = bits & 0x3f;
      // The alphabet has 63 characters, so index 63 is skipped but still uses up one of the ten
      // draws. The salt fills from its end: if the lowest six bits are 0, 'a' lands in salt[7].
      if (index < kSaltAlphabet.size()) salt[--remaining] = kSaltAlphabet[index];
    }
  }
  return salt;
}
}  // namespace detail

platform::Result<Hashed> Hash(std::string_view password, int iterations) {
  if (iterations < 1) {
    return platform::fail(fmt::format("invalid iteration count {}", iterations));
  }
  std::string salt = detail::drawSalt(secureRandom63);
  Hashed out;
  out.key = derive(password, salt, iterations);
  std::string hex;
  for (std::uint8_t b : out.key) hex += fmt::format("{:02x}", b);
  // The salt alphabet holds neither ':' nor '$', so Parse finds the same pieces again.
  out.text = fmt::format("{}:{}:{}${}${}", kMethod, kDigest, iterations, salt, hex);
  return out;
}

platform::Result<Parsed> Parse(std::string_view text) {
  auto parts = split(text, ':');
  if (parts.size() != 3) return platform::fail("invalid format");
  auto pieces = split(parts[2], '$');
  if (pieces.size() != 3) return platform::fail("invalid format");
  Parsed out;
  out.method = parts[0];
  out.digest = parts[1];
  out.iterations = parseIterations(pieces[0]);
  out.salt = pieces[1];
  out.key = pieces[2];
  return out;
}

bool Verify(std::string_view candidate, std::string_view salt, std::string_view keyHex,
            int iterations) {
  // The stored key's length is not secret; only the bytes are compared in
  // constant time.
  auto stored = decodeHexPrefix(keyHex);
  // Both buffers must hold kKeyLength bytes for the comparison below, and checking first also
  // spares the derivation for a key that cannot match.
  if (stored.size() != kKeyLength || iterations < 1) return false;
  auto derived = derive(candidate, salt, iterations);
  return CRYPTO_memcmp(stored.data(), derived.data(), kKeyLength) == 0;
}

bool VerifyText(std::string_view candidate, std::string_view hashText) {
  auto parsed = Parse(hashText);
  return parsed && Verify(candidate, parsed->salt, parsed->key, parsed->iterations);
}

}  // namespace qrytide::vemo::password
