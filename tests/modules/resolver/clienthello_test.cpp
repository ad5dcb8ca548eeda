/*
 * Checks how a TLS ClientHello is read from a connection and parsed, using captured hellos and
 * ones built by hand. The builders nest: extensions go into a handshake message, and that goes
 * into a record. readHello sends such bytes through a pipe in pieces of a chosen size, runs
 * getHelloMsg on the far end and returns an Outcome with the parsed fields and the bytes still
 * unread. The length and field tests skip the pipe and hand the bare message, without its record
 * header, to clientHelloMsg::unmarshal.
 */
#include "modules/resolver/clienthello.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/pipe.h"
#include "support/async.h"
#include "support/stream_io.h"
#include "support/testdata.h"

namespace qrytide::resolver {
namespace {

using platform::StreamPtr;
using platform::Task;

// --- hand-built hellos ---

std::string u16(std::size_t v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }
// Lengths go on the wire with the high byte first: 0x012345 becomes 01 23 45.
std::string u24(std::size_t v) { return static_cast<char>(v >> 16 & 0xff) + u16(v); }

// The outer length is taken from the body and so agrees with it. A test that needs a wrong length
// puts it inside the body or writes the extension by hand.
std::string ext(std::uint16_t type, const std::string& body) { return u16(type) + u16(body.size()) + body; }

// A server-name extension with the given (type, name) entries.
std::string sniExt(const std::vector<std::pair<int, std::string>>& entries) {
  // Each entry is a type byte, a two-byte length and the name. For {0, "a.b"} the entry takes 6
  // bytes, so the list length is 6, the extension body 8 bytes and the whole extension 12.
  std::string list;
  for (const auto& [type, name] : entries) list += static_cast<char>(type) + u16(name.size()) + name;
  return ext(0, u16(list.size()) + list);
}

// A handshake message: version, random, no session id, two suites (one the
// renegotiation signal), null compression, and the extension block when given.
std::string helloMessage(const std::optional<std::string>& extensions) {
  // With the 4-byte handshake header in front, the session id length sits at offset 38, the suites
  // length at 39, the suites at 41 and the compression length at 45. The length tests below patch
  // and cut at these offsets, so a change here moves them. The explicit sizes are needed because a
  // zero byte would otherwise end the literal.
  std::string body = "\x03\x03" + std::string(32, 'R') + std::string(1, '\0') + u16(4) + std::string("\x13\x01\x00\xff", 4) +
                     std::string("\x01\x00", 2);
  // An absent value leaves the block out altogether, while an empty string still writes a length
  // of zero. These are two different hellos.
  if (extensions) body += u16(extensions->size()) + *extensions;
  return "\x01" + u24(body.size()) + body;
}

// The 5-byte header is the handshake type, a two-byte version and the length. u16 keeps just the
// low 16 bits, so a message has to stay below 65536 bytes.
std::string record(const std::string& message) { return "\x16\x03\x01" + u16(message.size()) + message; }

std::string hello(const std::string& extensions) { return record(helloMessage(extensions)); }

// This is a view, so the string must outlive its use. A temporary passed within the same call
// expression lasts long enough.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// --- feeding a reader ---

// What getHelloMsg made of a connection, and what the connection still held.
struct Outcome {
  std::string error;  // empty on success
  std::size_t read = 0;
  std::string serverName;
  std::vector<std::string> alpn;
  // True when raw points into the caller's buffer just past the record header. It is worked out in
  // readHello, while that buffer still exists.
  bool viewsIntoBuffer = false;
  std::string left;  // the next bytes on the connection after the reader
};

// Writes data into a pipe `piece` bytes per write (each write is one read of
// the far end), then the trailer, then closes.
Task<void> feed(StreamPtr w, std::string data, std::size_t piece, std::string trailer) {
  // Awaited into a local: g++ 12 miscompiles a co_await inside the condition.
  const bool sent = co_await testing::writeInPieces(w, std::move(data), piece);
  if (!sent) co_return;
  // With an empty trailer the close follows the data directly, and a reader that wants more meets
  // the end of the stream.
  if (!trailer.empty()) (void)co_await w->write(trailer);
  (void)w->close();
}

Task<Outcome> readHello(std::string data, std::size_t piece, std::size_t bufferSize = kHelloBufferSize,
                        std::string trailer = "NEXT") {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [r, w] = platform::makePipe(ex);
  // The feed runs beside the reader on the same loop, so the reader has to cope with data that is
  // still arriving.
  platform::spawn(ex, feed(w, std::move(data), piece, std::move(trailer)), "hello feed");
  std::vector<std::byte> buffer(bufferSize);
  auto got = co_await getHelloMsg(*r, buffer);
  Outcome out;
  if (!got) {
    out.error = got.error().message();
  } else {
    out.read = got->first;
    out.serverName = got->second.serverName;
    out.alpn = got->second.alpnProtocols;
    // raw leaves out the record header: if 100 bytes were read, it covers the 95 that start at
    // offset 5.
    out.viewsIntoBuffer = got->second.raw.data() == buffer.data() + kRecordHeaderSize &&
                          got->second.raw.size() == got->first - kRecordHeaderSize;
  }
  // Up to four next bytes, however the feed split them.
  while (out.left.size() < 4) {
    // Asks just for what is still missing, as a feed of one byte per write may deliver the four
    // bytes one at a time.
    std::string more = co_await testing::readText(r, 4 - out.left.size());
    // Read failures arrive as text that begins with "error: ". Bytes already gathered are kept in
    // preference to the error, which is recorded only when nothing was left.
    if (more.starts_with("error: ")) {
      if (out.left.empty()) out.left = more;
      break;
    }
    out.left += more;
  }
  (void)r->close();
  co_return out;
}

using Alpn = std::vector<std::string>;

TEST(ClientHello, ReadsTheServerNameOfCapturedAndHandBuiltHellosWholeOrOneBytePerRead) {
  const std::string grease = ext(0x0a0a, "") + ext(0x1a1a, std::string(1, '\0'));
  // The list length is 12: one length byte plus 2 for "h2", and one plus 8 for "http/1.1".
  const std::string alpn = ext(16, u16(12) + "\x02h2\x08http/1.1");
  struct Case {
    std::string name;
    std::string record;
    std::string serverName;
    Alpn alpn;
  };
  // Entry type 0 marks a host name. Other types are passed over, the first host name wins, and its
  // letter case is kept. A hello without a name is still valid and gives an empty string.
  const Case cases[] = {
      {"openssl with SNI and ALPN", testing::readTestData("modules/resolver/testdata/hello/openssl_sni_alpn.bin"),
       "site.example", {"h2", "http/1.1"}},
      {"openssl without SNI", testing::readTestData("modules/resolver/testdata/hello/openssl_nosni.bin"), "", {}},
      {"curl with SNI and ALPN", testing::readTestData("modules/resolver/testdata/hello/curl_sni_alpn.bin"),
       "site.example", {"h2", "http/1.1"}},
      {"curl to an address, no ALPN", testing::readTestData("modules/resolver/testdata/hello/curl_nosni_noalpn.bin"),
       "", {}},
      {"no extension block", record(helloMessage(std::nullopt)), "", {}},
      {"first entry not a host name", hello(sniExt({{1, "other"}, {0, "second.test"}})), "second.test", {}},
      {"only other entry types", hello(sniExt({{1, "other"}, {2, "more"}})), "", {}},
      {"only the first host name counts", hello(sniExt({{0, "first.test"}, {0, "second.test"}})), "first.test", {}},
      {"GREASE and unknown types skipped", hello(grease + sniExt({{0, "Mixed.Case"}}) + ext(0xfe0d, "xyz") + alpn),
       "Mixed.Case", {"h2", "http/1.1"}},
      // Post-quantum key shares and tickets take browser hellos past 2 KB.
      {"a 6 KB hello", hello(sniExt({{0, "big.test"}}) + ext(35, std::string(6000, 't'))), "big.test", {}},
  };
  for (const auto& c : cases) {
    // An empty capture stops the test here; it would also make the piece size below zero.
    ASSERT_GT(c.record.size(), kRecordHeaderSize) << c.name;
    // The record is sent once in a single write and once byte by byte, and the result must be the
    // same.
    for (std::size_t piece : {c.record.size(), std::size_t{1}}) {
      Outcome got = testing::runLoop(readHello(c.record, piece));
      EXPECT_EQ(got.error, "") << c.name << " piece " << piece;
      EXPECT_EQ(got.read, c.record.size()) << c.name;
      EXPECT_EQ(got.serverName, c.serverName) << c.name;
      EXPECT_EQ(got.alpn, c.alpn) << c.name;
      EXPECT_TRUE(got.viewsIntoBuffer) << c.name;
      EXPECT_EQ(got.left, "NEXT") << c.name << ": the reader took bytes past the record";
    }
  }
}

TEST(ClientHello, RefusesRecordsThatAreNotOneWholeClientHello) {
  const std::string message = helloMessage(sniExt({{0, "split.test"}}) + ext(16, u16(3) + "\x02h2"));
  // The ALPN extension at the end is 9 bytes long, so the cut falls 3 bytes into it. The first
  // record is complete as a record, but its handshake length announces more than it holds. The
  // second record must stay unread on the connection.
  const std::size_t cut = message.size() - 6;  // inside the extension block
  const std::string malformed = "malformed client hello message";
  struct Case {
    std::string name;
    std::string data;
    std::string trailer;  // written after the data
    std::string error;
    std::string left;  // what the connection holds next
  };
  // The announced body of 16385 bytes plus the 5-byte header makes the 16390 in the error. The end
  // of the stream is reported in three ways: "EOF" before the first byte, "unexpected EOF" inside
  // the header, and the same with a prefix inside the body.
  const Case cases[] = {
      {"trailing dot", hello(sniExt({{0, "dot.test."}})), "NEXT", malformed, "NEXT"},
      {"split over two records", record(message.substr(0, cut)) + record(message.substr(cut)), "", malformed,
       record(message.substr(cut)).substr(0, 4)},
      // Refused from its header alone: the body is still on the connection.
      {"length over the buffer", "\x16\x03\x01" + u16(kMaxRecordBody + 1) + "BODY", "",
       "input buffer not large enough to process client hello msg: 16390 bytes", "BODY"},
      // "GET /" announces 0x202f body bytes that never come.
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "",
       "error reading clientHello message: unexpected EOF", "error: EOF"},
      {"cut in the record header", "GET", "", "unexpected EOF", "error: EOF"},
      {"nothing", "", "", "EOF", "error: EOF"},
  };
  for (const auto& c : cases) {
    // The empty case would otherwise ask for pieces of zero bytes.
    for (std::size_t piece : {std::max<std::size_t>(c.data.size(), 1), std::size_t{1}}) {
      Outcome got = testing::runLoop(readHello(c.data, piece, kHelloBufferSize, c.trailer));
      EXPECT_EQ(got.error, c.error) << c.name << " piece " << piece;
      EXPECT_EQ(got.left, c.left) << c.name << " piece " << piece;
    }
  }
}

TEST(ClientHello, TheGatewayBufferTakesTheLargestRecordAndAShortBufferRefusesIt) {
  // The message comes to 16070 bytes: 47 fixed, 2 for the block length, 17 for the server name and
  // 16004 for the padding extension. With its header the record is 16075 bytes, which is the size
  // the refusal has to name.
  const std::string big = hello(sniExt({{0, "max.test"}}) + ext(0x4444, std::string(16000, 'p')));
  Outcome whole = testing::runLoop(readHello(big, big.size()));
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.serverName, "max.test");
  Outcome small = testing::runLoop(readHello(big, big.size(), 2048));
  EXPECT_EQ(small.error, fmt::format("input buffer not large enough to process client hello msg: {} bytes", big.size()));
}

// Every length rule of the fixed part and of the extensions, on hellos that
// differ from a good one in one place.
TEST(ClientHello, UnmarshalChecksEveryLength) {
  struct Case {
    std::string name;
    std::string extensions;
    bool ok;
  };
  // In most rows the outer extension length is right and the fault lies inside the body. In "name
  // runs past", for instance, the list length of 4 is correct, but the name claims 5 bytes and has
  // one. The last two rows break the extension framing itself. The status request row is the one
  // accepted here.
  const Case cases[] = {
      {"server name: too short", ext(0, std::string(1, '\0')), false},
      {"server name: list length off", ext(0, u16(5) + std::string("\x00\x00\x01x", 4)), false},
      {"server name: entry header cut", ext(0, u16(2) + std::string("\x00\x00", 2)), false},
      {"server name: name runs past", ext(0, u16(4) + std::string("\x00\x00\x05x", 4)), false},
      {"status request ocsp", ext(5, "\x01"), true},
      {"curves: too short", ext(10, std::string(1, '\0')), false},
      {"curves: odd", ext(10, u16(3) + "abc"), false},
      {"curves: length off", ext(10, u16(2) + "abcd"), false},
      {"points: empty", ext(11, ""), false},
      {"points: length off", ext(11, std::string("\x02\x00", 2)), false},
      {"sigalgs: odd size", ext(13, u16(1) + "a"), false},
      {"sigalgs: length off", ext(13, u16(4) + "ab"), false},
      {"alpn: too short", ext(16, std::string(1, '\0')), false},
      {"alpn: length off", ext(16, u16(4) + "\x02h2"), false},
      {"alpn: empty name", ext(16, u16(1) + std::string(1, '\0')), false},
      {"alpn: name runs past", ext(16, u16(2) + "\x05h"), false},
      {"sct with a body", ext(18, "x"), false},
      {"npn with a body", ext(13172, "x"), false},
      {"renegotiation: empty", ext(0xff01, ""), false},
      {"renegotiation: length off", ext(0xff01, "\x02x"), false},
      {"extension runs past the block", u16(0x5555) + u16(10) + "abc", false},
      {"extension header cut", std::string("\x00\x00\x00", 3), false},
  };
  for (const auto& c : cases) {
    std::string m = helloMessage(c.extensions);
    clientHelloMsg msg;
    EXPECT_EQ(msg.unmarshal(bytes(m)), c.ok) << c.name;
  }

  // The fixed part: the extension block's length must match what follows,
  // and the session id, suites and compression lengths must fit.
  std::string good = helloMessage(std::string());
  // The same object is parsed into repeatedly from here on, so a refusal must not depend on what
  // an earlier call left in it.
  clientHelloMsg msg;
  EXPECT_TRUE(msg.unmarshal(bytes(good)));
  std::string blockOff = good;
  blockOff[blockOff.size() - 1] = 1;  // announces one byte that is not there
  EXPECT_FALSE(msg.unmarshal(bytes(blockOff)));
  std::string longSession = good;
  // Offset 38 is the session id length. 33 is over the 32 bytes TLS allows, and also more than the
  // 10 bytes that follow.
  longSession[38] = 33;
  EXPECT_FALSE(msg.unmarshal(bytes(longSession)));
  std::string oddSuites = good;
  // Offset 40 is the low byte of the suites length. A suite takes two bytes, so 3 cannot be a
  // whole number of them.
  oddSuites[40] = 3;
  EXPECT_FALSE(msg.unmarshal(bytes(oddSuites)));
  // The message now ends right after the suites length, which announces four bytes that are not
  // there.
  EXPECT_FALSE(msg.unmarshal(bytes(good.substr(0, 41))));
  EXPECT_FALSE(msg.unmarshal(bytes(good.substr(0, 44))));  // compression methods cut
}

TEST(ClientHello, UnmarshalFillsTheFields) {
  // Bodies with zero bytes carry an explicit size, since the literal would end at the first one.
  // The renegotiation body is written as two literals because "a", "b" and "c" are hex digits and
  // would be taken into the escape before them.
  const std::string extensions = sniExt({{0, "fields.test"}}) + ext(5, std::string("\x01\x00\x00\x00\x00", 5)) + ext(10, u16(4) + std::string("\x00\x1d\x00\x17", 4)) +
                                 ext(11, std::string("\x01\x00", 2)) + ext(13, u16(4) + "\x04\x03\x08\x04") + ext(18, "") +
                                 ext(35, "TICKET") + ext(13172, "") + ext(0xff01, "\x03" "abc");
  const std::string m = helloMessage(extensions);
  clientHelloMsg msg;
  ASSERT_TRUE(msg.unmarshal(bytes(m)));
  EXPECT_EQ(msg.vers, 0x0303);
  EXPECT_EQ(msg.random.size(), 32u);
  EXPECT_TRUE(msg.sessionId.empty());
  // Suites are read as pairs with the high byte first, so 13 01 00 ff gives 0x1301 and 0x00ff.
  EXPECT_EQ(msg.cipherSuites, (std::vector<std::uint16_t>{0x1301, 0x00ff}));
  EXPECT_EQ(msg.compressionMethods.size(), 1u);
  EXPECT_EQ(msg.serverName, "fields.test");
  EXPECT_TRUE(msg.ocspStapling);
  EXPECT_EQ(msg.supportedCurves, (std::vector<std::uint16_t>{0x1d, 0x17}));
  // Point formats are single bytes, unlike the two-byte curves and signature algorithms.
  EXPECT_EQ(msg.supportedPoints, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(msg.supportedSignatureAlgorithms, (std::vector<std::uint16_t>{0x0403, 0x0804}));
  EXPECT_TRUE(msg.scts);
  EXPECT_TRUE(msg.ticketSupported);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.sessionTicket.data()), msg.sessionTicket.size()), "TICKET");
  EXPECT_TRUE(msg.nextProtoNeg);
  // The leading length byte is not part of the stored value, so just "abc" remains.
  EXPECT_EQ(msg.secureRenegotiation.size(), 3u);
  EXPECT_TRUE(msg.secureRenegotiationSupported);
}

}  // namespace
}  // namespace qrytide::resolver
