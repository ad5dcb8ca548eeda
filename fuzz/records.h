// Records decoded by the JSON codec: whatever an input decodes into must
// encode, and its encoding must read back into a record that encodes the
// same way (the stored files and the peers' replies go through both ways).
#pragma once

#include <string>

#include "harness.h"
#include "platform/json.h"

namespace qrytide::fuzz {

template <class T>
void roundTrip(const T& decoded) {
  std::string text = platform::json::encode(decoded);
  T again{};
  auto st = platform::json::decode(text, again);
  check(st.has_value(), "an encoded record does not decode: " + (st ? std::string() : st.error().message()));
  check(platform::json::encode(again) == text, "a record changed through its encoding");
  (void)platform::json::encodeIndent(decoded);
}

// Decodes the text as the peers' replies are decoded (one value, nothing
// after it) and checks the round trip of what it gives.
template <class T>
void decodeReply(std::string_view text) {
  T v{};
  if (platform::json::decode(text, v)) roundTrip(v);
}

}  // namespace qrytide::fuzz
