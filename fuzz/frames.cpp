// Data-channel frames as a channel's read loop takes them from the edge: a
// run of frames, each header read and judged, its payloads attached where
// they lie (the read-ahead case) or read into the 4096-byte frame buffer,
// and a capabilities payload read. A frame that passes is encoded again and
// must decode to the same frame.
#include <algorithm>
#include <array>
#include <vector>

#include "harness.h"
#include "tunnel/frame.h"

namespace qrytide::fuzz {
namespace {

using tunnel::frame;

bool sameFrame(const frame& a, const frame& b) {
  return a.ip == b.ip && a.sparse == b.sparse && a.option == b.option && a.connID == b.connID &&
         a.flowID == b.flowID && a.headerLen == b.headerLen && a.dataLen == b.dataLen && a.address == b.address &&
         a.protocol == b.protocol && std::ranges::equal(a.headerPayload, b.headerPayload) &&
         std::ranges::equal(a.dataPayload, b.dataPayload);
}

void roundTrip(const frame& f) {
  auto encoded = f.bytes();
  check(encoded.has_value(), "a frame that decoded does not encode");
  std::vector<std::byte> buf(tunnel::kFixedFrameSize);
  std::copy(encoded->begin(), encoded->end(), buf.begin());
  frame again;
  check(again.read_header(std::span(buf).first(tunnel::kHeaderSize)).has_value(), "an encoded header does not read");
  check(again.shallow_read(buf).has_value(), "an encoded frame does not read");
  check(sameFrame(f, again), "a frame changed through encoding");
}

}  // namespace

void tunnelFrames(Input in) {
  // Bit 0: frames are decoded in place where the bytes allow it, as when the
  // whole frame is in the read-ahead buffer.
  const bool inPlace = takeByte(in) & 1;
  std::span<const std::byte> rest = bytes(in);
  std::vector<std::byte> buf(tunnel::kFixedFrameSize);
  while (rest.size() >= tunnel::kHeaderSize) {
    frame f;
    if (!f.read_header(rest.first(tunnel::kHeaderSize))) return;
    if (!f.validate() || !f.validateConnPoolFrameLayout()) return;
    const std::size_t payload = std::size_t{f.headerLen} + f.dataLen;
    if (payload > tunnel::kMaxPayload) return;
    const std::size_t body = f.sparse == tunnel::kSparseCompact ? payload : tunnel::kMaxPayload;
    const std::size_t whole = tunnel::kHeaderSize + body;
    if (rest.size() < whole) return;  // the channel would wait for the rest
    if (inPlace) {
      if (!f.attachPayloads(rest.first(whole))) return;
    } else {
      std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(whole), buf.begin());
      if (!f.shallow_read(buf)) return;
    }
    if (f.option == tunnel::kOptionFeatures) {
      tunnel::tunFeatures features;
      (void)unmarshal(&features, f.dataPayload);
    }
    roundTrip(f);
    rest = rest.subspan(whole);
  }
}

}  // namespace qrytide::fuzz
