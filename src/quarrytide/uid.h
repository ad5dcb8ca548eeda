// The 16-byte identifier of every service object. It has the text and JSON
// forms of the session library's UID and adds Snippet and Zero.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "wirlet/uid.h"

namespace qrytide::quarrytide {

class UID : public wirlet::UID {
 public:
  UID() = default;
  explicit UID(const Bytes16& b) : wirlet::UID(b) {}
  UID(const wirlet::UID& u) : wirlet::UID(u) {}  // NOLINT: the same identifier

  // The first 4 bytes as 8 lower-case hexadecimal digits.
  std::string Snippet() const { return String().substr(0, 8); }
  void Zero() { *this = UID(); }
};

// The UID a hexadecimal text names (the first 16 decoded bytes); text that
// is not hexadecimal gives the zero UID.
inline UID UIDFromString(std::string_view hex) { return UID(wirlet::UIDFromString(hex)); }

// JSON: a quoted 32-digit text. Reading never fails: the value less its first
// and last character is read as by UIDFromString, so null, a number or bad
// text gives the zero UID.
void jsonEncode(platform::json::Writer& w, const UID& v);
platform::Status jsonDecode(const platform::json::Node& n, UID& v);

}  // namespace qrytide::quarrytide
