// The data-channel frame: a 52-byte big-endian header and up to 4044 payload
// bytes, sent either as a fixed 4096-byte frame or as a compact frame of
// exactly header + payloads. The codec works on the caller's buffers and
// allocates nothing unless asked to make a buffer itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"

namespace qrytide::tunnel {

inline constexpr std::size_t kHeaderSize = 52;
inline constexpr std::size_t kFixedFrameSize = 4096;
inline constexpr std::size_t kMaxPayload = kFixedFrameSize - kHeaderSize;  // 4044

// Byte 1 of a frame: 7 marks a compact frame, anything valid else is fixed.
inline constexpr std::uint8_t kSparseFixed = 0;
inline constexpr std::uint8_t kSparseCompact = 7;

// Frame kinds (bytes 2-3). Options 1 to 4 are valid but carry no meaning here.
inline constexpr std::uint16_t kOptionData = 5;
inline constexpr std::uint16_t kOptionClose = 6;
inline constexpr std::uint16_t kOptionProbe = 7;
inline constexpr std::uint16_t kOptionProbeReply = 8;
inline constexpr std::uint16_t kOptionFeatures = 9;
inline constexpr std::uint16_t kOptionStreamFailed = 1001;

// One frame being built or decoded. The payload views of a decoded frame point
// into the buffer it was decoded from and live only as long as that buffer's
// contents; the encoder copies the views into its output (a view that already
// lies at its place in the output is left there).
struct frame {
  std::uint8_t ip = 0;      // 0 (no address), 4 or 6
  std::uint8_t sparse = 0;  // 7 compact; 0, 1, 2 fixed
  std::uint16_t option = 0;
  std::uint64_t connID = 0;
  std::uint64_t flowID = 0;
  std::uint32_t headerLen = 0;
  std::uint32_t dataLen = 0;
  std::array<std::uint8_t, 16> address{};  // IPv6 form; IPv4 as ::ffff:a.b.c.d
  std::uint8_t protocol = 0;
  std::uint8_t spare8 = 0;
  std::uint16_t spare16 = 0;
  std::span<const std::byte> headerPayload;
  std::span<const std::byte> dataPayload;

  // Encodes into `out` (at least 4096 bytes, even for a compact frame) and
  // returns the frame's prefix of it. Bytes 48-51 and the padding of a fixed
  // frame keep whatever `out` held.
  platform::Result<std::span<std::byte>> bytes(std::span<std::byte> out) const;
  // The same into a fresh zero-filled 4096-byte buffer, cut to the frame.
  platform::Result<std::vector<std::byte>> bytes() const;

  // Decodes a 52-byte header and applies the header rules.
  platform::Status read_header(std::span<const std::byte> buf);
  // Decodes a whole frame held in a 4096-byte buffer (a compact frame read
  // into such a buffer at the same offsets) and sets the payload views.
  platform::Status shallow_read(std::span<const std::byte> buf);
  // After read_header: points the payload views into the frame's bytes as
  // they lie (header, then at least both payloads), without a copy.
  platform::Status attachPayloads(std::span<const std::byte> frameBytes);

  // Field ranges: IP version, form, option, payload lengths.
  platform::Status validateHeader() const;
  // The header rules, then the protocol byte the stream path accepts.
  platform::Status validate() const;
  // The protocol rule alone, for a header read_header has checked already.
  platform::Status validateProtocol() const;
  // Control frames are header-only; a capabilities frame carries one byte.
  platform::Status validateConnPoolFrameLayout() const;
};

// Sets the data length (bytes 24-27) of an encoded header, for a run of frames
// that differ in nothing else.
void setDataLength(std::span<std::byte> header, std::uint32_t len);

// The capabilities payload: one byte saying whether the sender accepts
// compact frames.
struct tunFeatures {
  std::uint8_t Sparse = 0;
};

platform::Status unmarshal(tunFeatures* target, std::span<const std::byte> payload);

// The capabilities frame this client sends first on every channel: a fixed
// frame announcing compact-frame support.
frame capabilitiesFrame();

}  // namespace qrytide::tunnel
