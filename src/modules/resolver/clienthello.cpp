/*
 * Reads one TLS record and parses its body as a ClientHello. getHelloMsg fits the record into the
 * caller's buffer and passes the body to unmarshal, which consumes it front to back by narrowing a
 * span and compares each length with what is left before slicing. Strings and lists in the message
 * are copies, but its spans point into the caller's buffer, which must outlive them.
 */
#include "modules/resolver/clienthello.h"

#include <fmt/format.h>

namespace qrytide::resolver {

namespace {

using Bytes = std::span<const std::byte>;

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtStatusRequest = 5;
constexpr std::uint16_t kExtSupportedCurves = 10;
constexpr std::uint16_t kExtSupportedPoints = 11;
constexpr std::uint16_t kExtSignatureAlgorithms = 13;
constexpr std::uint16_t kExtALPN = 16;
constexpr std::uint16_t kExtSCT = 18;
constexpr std::uint16_t kExtSessionTicket = 35;
constexpr std::uint16_t kExtNextProtoNeg = 13172;
constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;
// A cipher suite value, not an extension type: a client can list it among its suites to signal
// secure renegotiation without sending the extension.
constexpr std::uint16_t kScsvRenegotiation = 0x00ff;
constexpr std::uint8_t kNameTypeHostName = 0;
constexpr std::uint8_t kStatusTypeOCSP = 1;
// Header, version, random and the session id's length byte.
constexpr std::size_t kMinHelloSize = 42;

// Neither reader checks bounds; callers compare sizes first.
std::uint8_t u8(Bytes b, std::size_t at) { return std::to_integer<std::uint8_t>(b[at]); }
std::uint16_t u16(Bytes b, std::size_t at) {
  // Network byte order: bytes 01 02 give 258.
  return static_cast<std::uint16_t>(u8(b, at) << 8 | u8(b, at + 1));
}

std::vector<std::uint16_t> u16List(Bytes b) {
  // An odd last byte would be dropped, but the callers have already refused odd lengths.
  std::vector<std::uint16_t> out(b.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = u16(b, 2 * i);
  return out;
}

std::string text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The server-name list: the first host-name entry, walking past others.
bool parseServerName(Bytes x, std::string& serverName) {
  if (x.size() < 2) return false;
  // The list must fill the extension exactly. An 11-byte name makes an entry of 14 bytes, so the
  // list length is 14 and x has 16 bytes.
  if (u16(x, 0) != x.size() - 2) return false;
  Bytes d = x.subspan(2);
  while (!d.empty()) {
    if (d.size() < 3) return false;
    const std::uint8_t type = u8(d, 0);
    // An entry is one type byte, a two-byte length and the name.
    const std::size_t len = u16(d, 1);
    d = d.subspan(3);
    if (d.size() < len) return false;
    if (type == kNameTypeHostName) {
      serverName = text(d.first(len));
      // A trailing dot is not a valid host name here.
      return !serverName.ends_with('.');
    }
    d = d.subspan(len);
  }
  // A list without a host name is accepted and leaves serverName as it was.
  return true;
}

bool parseALPN(Bytes x, std::vector<std::string>& protocols) {
  if (x.size() < 2) return false;
  if (u16(x, 0) != x.size() - 2) return false;
  Bytes d = x.subspan(2);
  while (!d.empty()) {
    const std::size_t len = u8(d, 0);
    d = d.subspan(1);
    // Empty protocol names are not allowed, and a length past the end would overrun the span.
    // Bytes 02 68 32 give "h2".
    if (len == 0 || len > d.size()) return false;
    protocols.push_back(text(d.first(len)));
    d = d.subspan(len);
  }
  return true;
}

}  // namespace

// Fields are filled as the parse goes on, so after false the message may be half set and must not
// be used.
bool clientHelloMsg::unmarshal(Bytes d) {
  // Covers the fixed-offset reads below, the last of which is the session id length at byte 38.
  if (d.size() < kMinHelloSize) return false;
  raw = d;
  vers = u16(d, 4);
  random = d.subspan(6, 32);
  const std::size_t sessionLen = u8(d, 38);
  // A session id has at most 32 bytes; one of full length needs 39 + 32 = 71 bytes in d.
  if (sessionLen > 32 || d.size() < 39 + sessionLen) return false;
  sessionId = d.subspan(39, sessionLen);
  Bytes r = d.subspan(39 + sessionLen);

  if (r.size() < 2) return false;
  const std::size_t suitesLen = u16(r, 0);
  // Suites take two bytes each, so an odd length is malformed. Two suites give suitesLen 4 and
  // need 6 bytes in r.
  if (suitesLen % 2 == 1 || r.size() < 2 + suitesLen) return false;
  cipherSuites = u16List(r.subspan(2, suitesLen));
  secureRenegotiationSupported = false;
  for (auto suite : cipherSuites) {
    if (suite == kScsvRenegotiation) secureRenegotiationSupported = true;
  }
  r = r.subspan(2 + suitesLen);

  if (r.empty()) return false;
  const std::size_t methodsLen = u8(r, 0);
  if (r.size() < 1 + methodsLen) return false;
  compressionMethods = r.subspan(1, methodsLen);
  r = r.subspan(1 + methodsLen);

  // An extension may be absent, so these go back to their defaults before the walk.
  // secureRenegotiationSupported is left alone because the suite list may just have set it.
  nextProtoNeg = false;
  serverName.clear();
  ocspStapling = false;
  ticketSupported = false;
  sessionTicket = {};
  supportedSignatureAlgorithms.clear();
  alpnProtocols.clear();
  scts = false;

  if (r.empty()) return true;  // no extensions
  if (r.size() < 2) return false;
  const std::size_t extensionsLen = u16(r, 0);
  r = r.subspan(2);
  // The extensions must fill the rest of the message exactly; trailing bytes are refused.
  if (extensionsLen != r.size()) return false;

  while (!r.empty()) {
    if (r.size() < 4) return false;
    const std::uint16_t type = u16(r, 0);
    const std::size_t len = u16(r, 2);
    r = r.subspan(4);
    if (r.size() < len) return false;
    // Limits the case below to its own extension, so a wrong inner length cannot reach into the
    // next one.
    Bytes x = r.first(len);
    switch (type) {
      case kExtServerName:
        if (!parseServerName(x, serverName)) return false;
        break;
      case kExtStatusRequest:
        // An empty body or another status type just leaves the flag false; the hello is still
        // accepted.
        ocspStapling = len > 0 && u8(x, 0) == kStatusTypeOCSP;
        break;
      case kExtSupportedCurves: {
        if (len < 2) return false;
        const std::size_t l = u16(x, 0);
        // Two curves give l = 4 and len = 6.
        if (l % 2 == 1 || len != l + 2) return false;
        supportedCurves = u16List(x.subspan(2));
        break;
      }
      case kExtSupportedPoints: {
        if (len < 1) return false;
        const std::size_t l = u8(x, 0);
        if (len != l + 1) return false;
        supportedPoints.clear();
        for (auto b : x.subspan(1)) supportedPoints.push_back(std::to_integer<std::uint8_t>(b));
        break;
      }
      case kExtSignatureAlgorithms: {
        if (len < 2 || len % 2 == 1) return false;
        const std::size_t l = u16(x, 0);
        if (l != len - 2) return false;
        supportedSignatureAlgorithms = u16List(x.subspan(2));
        break;
      }
      case kExtALPN:
        if (!parseALPN(x, alpnProtocols)) return false;
        break;
      case kExtSCT:
        scts = true;
        if (len != 0) return false;
        break;
      case kExtSessionTicket:
        ticketSupported = true;
        // May be empty: the client then supports tickets but has none to offer.
        sessionTicket = x;
        break;
      case kExtNextProtoNeg:
        if (len > 0) return false;
        nextProtoNeg = true;
        break;
      case kExtRenegotiationInfo: {
        if (len == 0) return false;
        // On a first handshake the body is a single zero byte: len is 1, l is 0, and
        // secureRenegotiation is an empty span.
        const std::size_t l = u8(x, 0);
        if (l != len - 1) return false;
        secureRenegotiation = x.subspan(1);
        secureRenegotiationSupported = true;
        break;
      }
      default:  // unknown types, GREASE among them
        break;
    }
    // Moves on by the declared length whatever the case read, which is how unknown extensions are
    // stepped over.
    r = r.subspan(len);
  }
  return true;
}

platform::Task<platform::Result<std::pair<std::size_t, clientHelloMsg>>> getHelloMsg(platform::Stream& reader,
                                                                                     std::span<std::byte> buffer) {
  if (buffer.size() < kRecordHeaderSize) co_return platform::fail("client hello buffer shorter than a record header");
  QRY_CO_CHECK(co_await platform::readFull(reader, buffer.first(kRecordHeaderSize)));
  // Header bytes 3 and 4 hold the body length: 02 00 means 512, so total is 517.
  const std::size_t body = u16(buffer, 3);
  const std::size_t total = kRecordHeaderSize + body;
  // The 16-bit length can claim up to 65535 bytes, more than a buffer of kHelloBufferSize holds.
  if (total > buffer.size())
    co_return platform::fail(fmt::format("input buffer not large enough to process client hello msg: {} bytes", total));
  auto read = co_await platform::readFull(reader, buffer.subspan(kRecordHeaderSize, body));
  if (!read) co_return platform::fail(platform::Error::wrap("error reading clientHello message", std::move(read).error()));
  clientHelloMsg msg;
  if (!msg.unmarshal(buffer.subspan(kRecordHeaderSize, body))) co_return platform::fail("malformed client hello message");
  // total includes the header, so the caller can replay that many bytes from the start of buffer.
  co_return std::pair{total, std::move(msg)};
}

}  // namespace qrytide::resolver
