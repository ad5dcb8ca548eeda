// WebSocket frames as a test's client reads them: the server's frames are
// unmasked and taken from the front of what has been read so far.
//   while (!(f = takeWsFrame(buffered))) buffered += co_await readMore();
#pragma once

#include <optional>
#include <string>

namespace qrytide::testing {

struct WsFrame {
  unsigned char first = 0;  // FIN and the opcode (0x81: a whole text message)
  std::string payload;
};

// The frame at the front of `buffered`, removed from it; nullopt (and
// `buffered` left as it is) while the frame is incomplete.
std::optional<WsFrame> takeWsFrame(std::string& buffered);

}  // namespace qrytide::testing
