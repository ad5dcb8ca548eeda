/*
 * Converts frames between the in-memory struct and a big-endian header followed by payload bytes,
 * checking them in both directions. Reading goes through shallow_read for a whole fixed-size
 * frame, or through read_header and then attachPayloads. Payloads are attached as views, so the
 * buffer read from must outlive their use. Protocol and per-option layout checks are separate
 * calls that neither reading path makes.
 */
#include "tunnel/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qrytide::tunnel {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::ok;

namespace {

constexpr const char* kReadSizeText = "error: buffer passed in Frame.Read() does not match frame size";

bool validOption(std::uint16_t option) {
  return (option >= 1 && option <= 9) || option == kOptionStreamFailed;
}

bool headerOnly(const frame& f) { return f.headerLen == 0 && f.dataLen == 0; }

// Explicit big-endian shifts: the same code is right on big-endian targets.
template <class T>
void put(std::byte* at, T v) {
  // The highest byte goes first: for the 16-bit value 0x0102, i = 0 shifts by 8 and stores 01,
  // then i = 1 shifts by 0 and stores 02.
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<std::byte>(v >> (8 * (sizeof(T) - 1 - i)));
  }
}

// A field is loaded whole and its bytes swapped on a little-endian target:
// a frame's header is decoded for every frame read.
template <class T>
T get(const std::byte* at) {
  T v;
  // Copied rather than read through a cast pointer, since a field may lie at an address not
  // aligned for its type.
  std::memcpy(&v, at, sizeof v);
  if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Offsets must match encodeFields one for one. Nothing here checks the size of b, so callers do
// that first; the last field ends at byte 48.
void decodeFields(frame& f, const std::byte* b) {
  f.ip = get<std::uint8_t>(b + 0);
  f.sparse = get<std::uint8_t>(b + 1);
  f.option = get<std::uint16_t>(b + 2);
  f.connID = get<std::uint64_t>(b + 4);
  f.flowID = get<std::uint64_t>(b + 12);
  f.headerLen = get<std::uint32_t>(b + 20);
  f.dataLen = get<std::uint32_t>(b + 24);
  std::memcpy(f.address.data(), b + 28, f.address.size());
  f.protocol = get<std::uint8_t>(b + 44);
  f.spare8 = get<std::uint8_t>(b + 45);
  f.spare16 = get<std::uint16_t>(b + 46);
}

void encodeFields(const frame& f, std::byte* b) {
  put(b + 0, f.ip);
  put(b + 1, f.sparse);
  put(b + 2, f.option);
  put(b + 4, f.connID);
  put(b + 12, f.flowID);
  put(b + 20, f.headerLen);
  put(b + 24, f.dataLen);
  for (std::size_t i = 0; i < f.address.size(); ++i) put(b + 28 + i, f.address[i]);
  put(b + 44, f.protocol);
  put(b + 45, f.spare8);
  put(b + 46, f.spare16);
}

}  // namespace

Result<std::span<std::byte>> frame::bytes(std::span<std::byte> out) const {
  if (headerLen > kMaxPayload || dataLen > kMaxPayload) {
    return fail(fmt::format("invalid frame lengths - header: {}, data: {}", headerLen, dataLen));
  }
  // A payload span may be longer than its declared length, and then only the declared part is
  // encoded; a shorter one is refused before the copy could run past its end.
  if (headerPayload.size() < headerLen) {
    return fail(fmt::format("declared header length {} exceeds available header bytes {}", headerLen,
                            headerPayload.size()));
  }
  if (dataPayload.size() < dataLen) {
    return fail(fmt::format("declared data length {} exceeds available data bytes {}", dataLen,
                            dataPayload.size()));
  }
  // Both are at most kMaxPayload here, so the sum cannot wrap.
  std::size_t payload = std::size_t{headerLen} + dataLen;
  // Each length may pass its own limit while the two together do not: two payloads of kMaxPayload
  // bytes each are stopped here.
  if (payload > kMaxPayload) {
    return fail(fmt::format("computed size of frame is too large: {}/{}", payload, kMaxPayload));
  }
  if (!validOption(option)) return fail("invalid frame option, cannot marshal frame");
  if (out.size() < kFixedFrameSize) {
    return fail(fmt::format("buffer too small for frame serialization: {} < {}", out.size(), kFixedFrameSize));
  }
  // Every check comes before this first write, so a refused frame leaves the output buffer
  // untouched.
  encodeFields(*this, out.data());
  auto place = [](std::span<const std::byte> from, std::size_t n, std::byte* at) {
    // A payload already built at its final place in the output is left there without a copy.
    if (from.data() != at) std::copy_n(from.data(), n, at);
  };
  place(headerPayload, headerLen, out.data() + kHeaderSize);
  place(dataPayload, dataLen, out.data() + kHeaderSize + headerLen);
  // Only the compact form is cut to its content: 10 payload bytes give kHeaderSize + 10, while
  // other sparse values give the full fixed size.
  return out.first(sparse == kSparseCompact ? kHeaderSize + payload : kFixedFrameSize);
}

// Patches the length in an already encoded header, at the offset encodeFields uses for dataLen.
// The span must hold at least 28 bytes.
void setDataLength(std::span<std::byte> header, std::uint32_t len) { put(header.data() + 24, len); }

Result<std::vector<std::byte>> frame::bytes() const {
  // The buffer starts zeroed, so the unused tail of a fixed-size frame goes out as zeros.
  std::vector<std::byte> buf(kFixedFrameSize);
  QRY_TRY(auto encoded, bytes(std::span<std::byte>(buf)));
  buf.resize(encoded.size());
  return buf;
}

Status frame::read_header(std::span<const std::byte> buf) {
  if (buf.size() != kHeaderSize) return fail(kReadSizeText);
  // The fields are overwritten before they are validated, so after a failure the frame holds the
  // rejected values. The payload views are not touched here; attachPayloads sets them.
  decodeFields(*this, buf.data());
  return validateHeader();
}

Status frame::shallow_read(std::span<const std::byte> buf) {
  if (buf.size() != kFixedFrameSize) return fail(kReadSizeText);
  // Views from an earlier read are dropped first, so a header that fails validation does not leave
  // them behind.
  headerPayload = {};
  dataPayload = {};
  decodeFields(*this, buf.data());
  QRY_CHECK(validateHeader());
  return attachPayloads(buf);
}

Status frame::attachPayloads(std::span<const std::byte> frameBytes) {
  headerPayload = {};
  dataPayload = {};
  // Needs header lengths that are already decoded and validated. The buffer may be longer than the
  // frame, and the excess is ignored.
  if (frameBytes.size() < kHeaderSize + std::size_t{headerLen} + dataLen) return fail(kReadSizeText);
  if (headerLen > 0) headerPayload = frameBytes.subspan(kHeaderSize, headerLen);
  if (dataLen > 0) dataPayload = frameBytes.subspan(kHeaderSize + headerLen, dataLen);
  return ok();
}

Status frame::validateHeader() const {
  if (ip != 0 && ip != 4 && ip != 6) return fail(fmt::format("invalid IP version: {}", ip));
  if (sparse > 2 && sparse != kSparseCompact) {
    return fail(fmt::format("invalid frame version/sparse value: {}", sparse));
  }
  if (!validOption(option)) return fail(fmt::format("invalid frame option: {}", option));
  if (headerLen > kMaxPayload) {
    return fail(fmt::format("invalid header length: {} (max: {})", headerLen, kMaxPayload));
  }
  // The check above keeps headerLen within kMaxPayload, so the subtraction cannot wrap; a header
  // payload of exactly kMaxPayload leaves room for dataLen 0 only.
  if (dataLen > kMaxPayload - headerLen) {
    return fail(fmt::format("invalid data length: {} (max: {})", dataLen, kMaxPayload - headerLen));
  }
  return ok();
}

Status frame::validate() const {
  QRY_CHECK(validateHeader());
  return validateProtocol();
}

Status frame::validateProtocol() const {
  if (protocol > 1) return fail(fmt::format("unsupported protocol on ConnPool stream path: {}", protocol));
  return ok();
}

Status frame::validateConnPoolFrameLayout() const {
  switch (option) {
    case 2:
    case kOptionClose:
    case kOptionProbe:
    case kOptionProbeReply:
    case kOptionStreamFailed:
      if (!headerOnly(*this)) {
        return fail(fmt::format("invalid control frame layout ({}): headerLen={} dataLen={}", option, headerLen,
                                dataLen));
      }
      return ok();
    case kOptionFeatures:
      if (headerLen != 0 || dataLen != 1) {
        return fail(fmt::format("invalid Features frame layout: headerLen={} dataLen={}", headerLen, dataLen));
      }
      return ok();
    // Options not listed above may carry any lengths that validateHeader accepts.
    default:
      return ok();
  }
}

Status unmarshal(tunFeatures* target, std::span<const std::byte> payload) {
  if (target == nullptr) return fail("cannot unmarshal into nil Capabilities");
  if (payload.size() != 1) return fail(fmt::format("expected 1 byte for Capabilities, got {}", payload.size()));
  // Stored before the range check, so the target is meaningful only when ok is returned.
  target->Sparse = std::to_integer<std::uint8_t>(payload[0]);
  if (target->Sparse > 1) {
    return fail(fmt::format("invalid Sparse value: {}, must be 0 or 1", target->Sparse));
  }
  return ok();
}

frame capabilitiesFrame() {
  // Static because the returned frame keeps only a view of this byte, which must outlive the call.
  // The value 1 is within what unmarshal accepts.
  static constexpr std::array<std::byte, 1> kAcceptCompact{std::byte{1}};
  frame f;
  f.sparse = kSparseFixed;
  f.option = kOptionFeatures;
  f.dataLen = 1;
  f.dataPayload = kAcceptCompact;
  return f;
}

}  // namespace qrytide::tunnel
