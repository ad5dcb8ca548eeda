// The ClientHello reader of the local gateway: reads the first TLS record of a
// connection and takes the server name from the ClientHello in it, without
// terminating TLS. It reads exactly the one record into the caller's buffer,
// so the caller can replay those bytes to whoever serves the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::resolver {

// A TLS record header: content type, version, 16-bit body length.
inline constexpr std::size_t kRecordHeaderSize = 5;
// The largest plaintext record body TLS allows.
inline constexpr std::size_t kMaxRecordBody = 16384;
// What the gateway reads a ClientHello into: one whole record. Hellos with
// post-quantum key shares and resumption tickets pass 2 KB.
inline constexpr std::size_t kHelloBufferSize = kRecordHeaderSize + kMaxRecordBody;

// A parsed ClientHello. The spans are views into the buffer it was parsed from.
struct clientHelloMsg {
  std::span<const std::byte> raw;
  std::uint16_t vers = 0;
  std::span<const std::byte> random;
  std::span<const std::byte> sessionId;
  std::vector<std::uint16_t> cipherSuites;
  std::span<const std::byte> compressionMethods;
  bool nextProtoNeg = false;
  std::string serverName;
  bool ocspStapling = false;
  bool scts = false;
  std::vector<std::uint16_t> supportedCurves;
  std::vector<std::uint8_t> supportedPoints;
  bool ticketSupported = false;
  std::span<const std::byte> sessionTicket;
  std::vector<std::uint16_t> supportedSignatureAlgorithms;
  std::span<const std::byte> secureRenegotiation;
  bool secureRenegotiationSupported = false;
  std::vector<std::string> alpnProtocols;

  // True when d is a well-formed ClientHello; the fields are then set.
  bool unmarshal(std::span<const std::byte> d);
};

// Reads one TLS record (header and body, nothing more) into buffer and
// parses its body as a ClientHello: the bytes read and the message. A read
// error of the header passes unchanged; a record longer than the buffer is
// refused before its body is read. The buffer holds at least 5 bytes.
platform::Task<platform::Result<std::pair<std::size_t, clientHelloMsg>>> getHelloMsg(platform::Stream& reader,
                                                                                     std::span<std::byte> buffer);

}  // namespace qrytide::resolver
