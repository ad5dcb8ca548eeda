/*
 * Cuts one unmasked frame off the front of a byte buffer, erasing only once header and payload are
 * complete, so a caller can append and retry.
 */
#include "support/ws_frames.h"

namespace qrytide::testing {

std::optional<WsFrame> takeWsFrame(std::string& buffered) {
  if (buffered.size() < 2) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(buffered[i]); };
  std::size_t len = b(1) & 0x7f, at = 2;
  if (len == 126) {
    if (buffered.size() < 4) return std::nullopt;
    // Big-endian: 0x01 0x00 gives 256.
    len = (std::size_t{b(2)} << 8) | b(3);
    at = 4;
  } else if (len == 127) {
    if (buffered.size() < 10) return std::nullopt;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
    at = 10;
  }
  // Subtracting avoids the wrap that at + len could suffer.
  if (buffered.size() < at || buffered.size() - at < len) return std::nullopt;
  WsFrame f{.first = b(0), .payload = buffered.substr(at, len)};
  buffered.erase(0, at + len);
  return f;
}

}  // namespace qrytide::testing
