// TOTP codes, Base32 and enrolment keys.
#include "modules/relay/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "platform/http/url.h"

namespace qrytide::relay::totp {
namespace {

// A character's index is its five-bit value, for encoding and decoding alike.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Returns -1 outside the alphabet; "a" and "A" both give 0, and "2" gives 26.
int base32Value(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  auto at = kAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole characters: 20 bytes need 32, one byte needs 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written are not cleared: they shift out at the top, and the mask of 31 hides
    // them. At most 12 unread bits are held, 4 left over plus 8 new.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last group is filled with zero bits on the right: the byte 0xFF gives 31 and then 28,
  // written "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string digits;
  for (unsigned char c : text) {
    // Blanks go wherever they stand, so a secret typed in groups decodes. An "=" before the end
    // stays and fails as a digit below.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits += static_cast<char>(c);
  }
  while (!digits.empty() && digits.back() == '=') digits.pop_back();
  // 1, 3 and 6 trailing characters cannot end a whole number of bytes.
  auto tail = digits.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : digits) {
    int v = base32Value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than eight bits left over make no byte and are dropped: two characters carry 10 bits,
  // one byte and two spare. Empty text decodes to an empty string, not to nullopt.
  return out;
}

std::string hotp(std::string_view key, std::uint64_t counter, int digits) {
  std::array<unsigned char, 8> message;
  // The counter is hashed as eight bytes, most significant first, whatever the host's byte order.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int macLen = 0;
  // The length check also guards the reads below: the offset is at most 15, so the last byte read
  // is at index 18 of at least 20.
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
            &macLen) ||
      macLen < 20) {
    return {};
  }
  // Dynamic truncation: four bytes at the offset the last nibble names.
  unsigned offset = mac[macLen - 1] & 0x0f;
  // Masking the top bit leaves a 31-bit value, so signed and unsigned arithmetic agree on the
  // code.
  std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                        (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Ten to the power of digits must fit 32 bits, so digits may be at most 9.
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(value % modulus);
  // Restores the leading zeros that the number lost: 42 becomes "000042".
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

namespace {

std::int64_t stepOf(Time t) {
  // Second 59 is in step 1, second 60 in step 2.
  return t.time_since_epoch().count() / kPeriod.count();
}

}  // namespace

std::string codeAt(std::string_view secret, Time t, int digits) {
  auto key = base32Decode(secret);
  if (!key) return {};
  return hotp(*key, static_cast<std::uint64_t>(stepOf(t)), digits);
}

bool validate(std::string_view passcode, std::string_view secret, Time t) {
  if (passcode.size() != static_cast<std::size_t>(kDigits)) return false;
  auto key = base32Decode(secret);
  // An empty secret decodes without error, but anyone could compute the codes of an empty key, so
  // it matches nothing.
  if (!key || key->empty()) return false;
  const std::int64_t step = stepOf(t);
  bool ok = false;
  // At second 60 the steps 1, 2 and 3 are tried.
  for (int d = -kSkew; d <= kSkew; ++d) {
    // Just after the epoch the previous step is negative and would wrap to a huge counter.
    if (step + d < 0) continue;
    std::string code = hotp(*key, static_cast<std::uint64_t>(step + d));
    // Every step is compared, so the time taken says nothing about which matched.
    if (code.size() == passcode.size() && CRYPTO_memcmp(code.data(), passcode.data(), code.size()) == 0) ok = true;
  }
  return ok;
}

std::string keyURL(std::string_view issuer, std::string_view account, std::string_view secret) {
  platform::http::Values query;
  query.set("algorithm", "SHA1");
  query.set("digits", std::to_string(kDigits));
  query.set("issuer", std::string(issuer));
  query.set("period", std::to_string(kPeriod.count()));
  query.set("secret", std::string(secret));
  platform::http::Url u;
  u.scheme = "otpauth";
  u.host = "totp";
  u.path = "/" + std::string(issuer) + ":" + std::string(account);
  u.rawQuery = query.encode();
  return u.string();
}

platform::Result<Key> generate(std::string_view issuer, std::string_view account) {
  std::array<unsigned char, kSecretSize> raw;
  // RAND_bytes reports success only as 1. Any other result must stop here, or the secret would be
  // made of uninitialised bytes.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return platform::fail("could not read random bytes for the one-time passcode secret");
  }
  Key k;
  k.secret = base32Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  k.url = keyURL(issuer, account, k.secret);
  return k;
}

}  // namespace qrytide::relay::totp
