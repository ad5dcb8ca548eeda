// The 16-byte identifier of tunnels and releases: 32 lower-case hexadecimal
// digits as text, that text quoted in JSON.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace qrytide::wirlet {

class UID {
 public:
  using Bytes16 = std::array<std::uint8_t, 16>;

  UID() = default;
  explicit UID(const Bytes16& b) : b_(b) {}

  const Bytes16& Bytes() const { return b_; }
  std::string String() const;
  // Overwrites the start of the UID with the decoded bytes (at most 16); the
  // decoder's error leaves it unchanged.
  platform::Status Set(std::string_view hex);
  bool Equals(const UID& o) const { return b_ == o.b_; }
  bool EqualsHex(std::string_view hex) const;
  bool IsZero() const;

  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  // Never fails: the raw value less its first and last byte is read as by
  // UIDFromString, so null or a bad text gives the zero UID.
  void UnmarshalJSON(std::string_view raw);

  // Database form: the 16 bytes.
  std::vector<std::uint8_t> Value() const { return {b_.begin(), b_.end()}; }
  platform::Status Scan(std::span<const std::uint8_t> bytes);

  friend bool operator==(const UID&, const UID&) = default;

 private:
  Bytes16 b_{};
};

// The UID a hexadecimal text names; text that does not decode gives the zero UID.
UID UIDFromString(std::string_view hex);

// The JSON form for records: the quoted text; reading never fails. Like any
// fixed-size identifier it is never left out as empty.
void jsonEncode(platform::json::Writer& w, const UID& v);
platform::Status jsonDecode(const platform::json::Node& n, UID& v);

// Hexadecimal decoding with the error texts of the peers' decoder
// ("encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'").
platform::Result<std::vector<std::uint8_t>> DecodeHex(std::string_view hex);

}  // namespace qrytide::wirlet
