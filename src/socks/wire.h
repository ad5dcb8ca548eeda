// The SOCKS5 messages (RFC 1928) both clients of this folder send, and the
// exact reads they take replies with: a reply is read by its length, so the
// bytes a target sends right behind it stay on the connection.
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

namespace qrytide::socks::wire {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNone = 0;
inline constexpr std::uint8_t kMethodUserPass = 2;
inline constexpr std::uint8_t kMethodRejected = 0xff;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kAddrIPv4 = 1;
inline constexpr std::uint8_t kAddrDomain = 3;
inline constexpr std::uint8_t kAddrIPv6 = 4;
// The one-byte length field of a domain name.
inline constexpr std::size_t kMaxDomainLength = 255;

using Bytes = std::vector<std::uint8_t>;

// The CONNECT request for host and port: an IPv4 or IPv6 literal by its
// bytes, anything else as a domain name; "host name too long" past 255 bytes.
platform::Result<Bytes> connectRequest(const std::string& host, std::uint16_t port);

platform::Task<platform::Status> writeAll(platform::Stream& s, const Bytes& b);

// Fills buf, reading as often as needed: how many bytes arrived, and how the
// reading ended (the stream's own error when it ended early).
platform::Task<std::pair<std::size_t, platform::Status>> fill(platform::Stream& s, std::span<std::uint8_t> buf);

// A CONNECT reply as read by its length: version, reply code, reserved byte,
// address type, bound address and port.
struct ConnectReply {
  // Where a reply that ended early stopped.
  enum class Cut { none, header, domainName, addressOrPort };
  Bytes bytes;  // every byte that arrived
  Cut cut = Cut::none;
  bool badAddressType = false;  // reading stopped after the header
  platform::Status read;        // how the last read ended

  std::uint8_t version() const { return bytes.size() > 0 ? bytes[0] : 0; }
  std::uint8_t code() const { return bytes.size() > 1 ? bytes[1] : 0; }
  std::uint8_t addressType() const { return bytes.size() > 3 ? bytes[3] : 0; }
  bool hasHeader() const { return bytes.size() >= 4; }
};
platform::Task<ConnectReply> readConnectReply(platform::Stream& s);

}  // namespace qrytide::socks::wire
