/*
 * Checks the frame codec against the wire bytes themselves. For decoding, headers laid out by hand
 * go through read_header, and validate then judges the fields that call left in the frame. For
 * encoding, fields and payload views are set on a frame, bytes() serializes them, and the outcome
 * is compared with expected sizes, expected bytes or a second frame filled by shallow_read.
 * Failures are compared by their full message text, so rewording a message in the codec breaks
 * these tests.
 */
#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qrytide::tunnel {
namespace {

using Bytes = std::vector<std::byte>;

// The header fields a test sets, written to bytes by hand (independently of
// the codec) so that decoding is checked against the wire layout itself.
struct Fields {
  std::uint8_t ip = 0;
  std::uint8_t sparse = 0;
  // The default must be an option the codec accepts: option 0 is refused, so with a zero default a
  // case that sets only ip or sparse would fail on the option instead of on the field it is about.
  std::uint16_t option = kOptionData;
  std::uint32_t headerLen = 0;
  std::uint32_t dataLen = 0;
  std::uint8_t protocol = 0;
};

// Writes the most significant byte first: for width 4 the shifts are 24, 16, 8 and 0, so 4044
// (0x0fcc) becomes 00 00 0f cc. Bits above the width are masked off. The caller must keep at +
// width within b, because the indexing is unchecked.
void putBE(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = std::byte((v >> (8 * (width - 1 - i))) & 0xff);
}

// Fields not written here (the bytes at 4-19, 28-43 and 45-51) stay zero because the vector starts
// zeroed. Passing kFixedFrameSize gives a whole frame with an all-zero payload area. The size must
// be at least 45 for the protocol byte to fit.
Bytes rawHeader(const Fields& f, std::size_t size = kHeaderSize) {
  Bytes b(size);
  putBE(b, 0, f.ip, 1);
  putBE(b, 1, f.sparse, 1);
  putBE(b, 2, f.option, 2);
  putBE(b, 20, f.headerLen, 4);
  putBE(b, 24, f.dataLen, 4);
  putBE(b, 44, f.protocol, 1);
  return b;
}

// Maps success to an empty text, so one EXPECT_EQ covers both "must succeed" and "must fail with
// this message".
std::string errorOf(const platform::Status& s) { return s ? "" : s.error().message(); }

// Same mapping for calls that return a value. The value itself is not looked at, so tests that
// care about it check it separately.
template <class T>
std::string errorOf(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(FrameHeader, RulesInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    Fields f;
    std::string header;    // validateHeader via read_header
    std::string validate;  // header rules plus the protocol rule
  };
  // Cases sit on the edges of each rule. Header and data share one limit of 4044 bytes: with
  // headerLen 10 the data may take 4044 - 10 = 4034, so 4035 fails, and with headerLen 4044 a
  // single data byte fails against a maximum of 0. Where a case breaks several rules, ip is
  // reported before sparse and option.
  const Case cases[] = {
      {"plain data frame", {}, "", ""},
      {"ip 4", {.ip = 4}, "", ""},
      {"ip 6", {.ip = 6}, "", ""},
      {"ip 5", {.ip = 5}, "invalid IP version: 5", "invalid IP version: 5"},
      {"sparse 1 is fixed", {.sparse = 1}, "", ""},
      {"sparse 2 is fixed", {.sparse = 2}, "", ""},
      {"sparse 7 compact", {.sparse = 7}, "", ""},
      {"sparse 3", {.sparse = 3}, "invalid frame version/sparse value: 3", "invalid frame version/sparse value: 3"},
      {"option 0", {.option = 0}, "invalid frame option: 0", "invalid frame option: 0"},
      {"option 10", {.option = 10}, "invalid frame option: 10", "invalid frame option: 10"},
      {"option 1", {.option = 1}, "", ""},
      {"option 1001", {.option = 1001}, "", ""},
      {"option 1000", {.option = 1000}, "invalid frame option: 1000", "invalid frame option: 1000"},
      {"headerLen 4044 dataLen 1", {.headerLen = 4044, .dataLen = 1}, "invalid data length: 1 (max: 0)",
       "invalid data length: 1 (max: 0)"},
      {"dataLen 4044", {.dataLen = 4044}, "", ""},
      {"headerLen 4045", {.headerLen = 4045}, "invalid header length: 4045 (max: 4044)",
       "invalid header length: 4045 (max: 4044)"},
      {"headerLen 10 dataLen 4035", {.headerLen = 10, .dataLen = 4035}, "invalid data length: 4035 (max: 4034)",
       "invalid data length: 4035 (max: 4034)"},
      {"protocol 1", {.protocol = 1}, "", ""},
      {"protocol 2", {.protocol = 2}, "", "unsupported protocol on ConnPool stream path: 2"},
      {"first failing rule wins", {.ip = 9, .sparse = 3, .option = 0}, "invalid IP version: 9",
       "invalid IP version: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frame f;
    EXPECT_EQ(errorOf(f.read_header(rawHeader(c.f))), c.header);
    // Runs on the same frame after read_header, even when that failed. The bad value must
    // therefore have been stored: ip 5 is reported a second time only because it is still in f.
    // Protocol 2 passes the line above and fails only here.
    EXPECT_EQ(errorOf(f.validate()), c.validate);
  }
}

TEST(FrameHeader, ReadersRequireTheirExactBufferSize) {
  const std::string text = "error: buffer passed in Frame.Read() does not match frame size";
  // One byte short and one byte long of the 52-byte header, plus a whole frame: a larger buffer is
  // refused rather than read by its first 52 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{51}, std::size_t{53}, kFixedFrameSize}) {
    frame f;
    EXPECT_EQ(errorOf(f.read_header(Bytes(size))), text) << size;
  }
  // A bare header is refused too, although a compact frame without payload is exactly that long on
  // the wire. Such a frame has to sit in a full-size buffer to be read.
  for (std::size_t size : {std::size_t{0}, kHeaderSize, kFixedFrameSize - 1, kFixedFrameSize + 1}) {
    frame f;
    EXPECT_EQ(errorOf(f.shallow_read(Bytes(size))), text) << size;
  }
}

TEST(FrameLayout, ControlFramesAreHeaderOnlyAndCapabilitiesOneByte) {
  struct Case {
    std::uint16_t option;
    std::uint32_t headerLen, dataLen;
    std::string want;
  };
  // The same lengths can be right for one option and wrong for another: 0/1 is what option 9
  // requires and what option 6 refuses. Options 1, 3, 4 and 5 pass with both lengths non-zero, so
  // this check leaves their payload alone.
  const Case cases[] = {
      {6, 0, 1, "invalid control frame layout (6): headerLen=0 dataLen=1"},
      {6, 0, 0, ""},
      {2, 3, 0, "invalid control frame layout (2): headerLen=3 dataLen=0"},
      {7, 0, 4, "invalid control frame layout (7): headerLen=0 dataLen=4"},
      {8, 1, 1, "invalid control frame layout (8): headerLen=1 dataLen=1"},
      {1001, 0, 2, "invalid control frame layout (1001): headerLen=0 dataLen=2"},
      {9, 0, 1, ""},
      {9, 0, 2, "invalid Features frame layout: headerLen=0 dataLen=2"},
      {9, 0, 0, "invalid Features frame layout: headerLen=0 dataLen=0"},
      {9, 1, 0, "invalid Features frame layout: headerLen=1 dataLen=0"},
      {5, 10, 10, ""},
      {1, 5, 5, ""},
      {3, 5, 5, ""},
      {4, 5, 5, ""},
  };
  for (const auto& c : cases) {
    frame f;
    // Set directly, without a header read, so that only the layout rule can produce an error.
    f.option = c.option;
    f.headerLen = c.headerLen;
    f.dataLen = c.dataLen;
    EXPECT_EQ(errorOf(f.validateConnPoolFrameLayout()), c.want) << c.option << " " << c.headerLen << "/" << c.dataLen;
  }
}

TEST(FrameEncode, FailsInOrderWithTheirTexts) {
  // Longer than the 4044 limit, so a view can cover a declared length that is itself too large,
  // and the length rule is what fails.
  const Bytes big(4100, std::byte{0x5a});
  struct Case {
    const char* name;
    std::uint16_t option;
    std::uint32_t headerLen, dataLen;
    std::size_t headerView, dataView, out;
    std::string want;
  };
  // A header of 4045 would also break the sum rule, so its text shows that the single limits are
  // tested first. The sum rule needs two lengths that pass alone: 3000 + 2000 = 5000. The buffer
  // must hold 4096 bytes even for a compact close frame that would fill only 52.
  const Case cases[] = {
      {"header over 4044", 5, 4045, 0, 4100, 0, 4096, "invalid frame lengths - header: 4045, data: 0"},
      {"data over 4044", 5, 0, 4045, 0, 4100, 4096, "invalid frame lengths - header: 0, data: 4045"},
      {"short header view", 5, 10, 0, 9, 0, 4096, "declared header length 10 exceeds available header bytes 9"},
      {"short data view", 5, 0, 10, 0, 3, 4096, "declared data length 10 exceeds available data bytes 3"},
      {"sum over 4044", 5, 3000, 2000, 3000, 2000, 4096, "computed size of frame is too large: 5000/4044"},
      {"option 10", 10, 0, 0, 0, 0, 4096, "invalid frame option, cannot marshal frame"},
      {"option 0", 0, 0, 0, 0, 0, 4096, "invalid frame option, cannot marshal frame"},
      {"100-byte buffer", 5, 0, 0, 0, 0, 100, "buffer too small for frame serialization: 100 < 4096"},
      {"compact still needs 4096", 6, 0, 0, 0, 0, 52, "buffer too small for frame serialization: 52 < 4096"},
      {"longer views are cut", 5, 4, 40, 4100, 4100, 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frame f;
    f.sparse = kSparseCompact;
    f.option = c.option;
    f.headerLen = c.headerLen;
    f.dataLen = c.dataLen;
    f.headerPayload = std::span(big).first(c.headerView);
    f.dataPayload = std::span(big).first(c.dataView);
    Bytes out(c.out);
    auto r = f.bytes(out);
    EXPECT_EQ(errorOf(r), c.want);
    if (c.want.empty()) {
      // The declared lengths decide the size, not the views: the last case gives 52 + 4 + 40 = 96
      // although both views hold 4100 bytes.
      EXPECT_EQ(r->size(), kHeaderSize + c.headerLen + c.dataLen);
    }
  }
}

TEST(FrameEncode, SizeFollowsTheSparseByte) {
  const Bytes ten(10, std::byte{'x'});
  struct Case {
    const char* name;
    std::uint8_t sparse;
    std::uint16_t option;
    std::size_t data;
    std::size_t want;
  };
  // Sparse 7 yields the header plus the payload, 52 + 10 = 62. The values 0, 1 and 2 yield the
  // full 4096 whatever the payload, for data and close frames alike.
  const Case cases[] = {
      {"compact data, 10 bytes", 7, kOptionData, 10, 62}, {"compact close", 7, kOptionClose, 0, 52},
      {"fixed data, 10 bytes", 0, kOptionData, 10, 4096}, {"fixed close", 0, kOptionClose, 0, 4096},
      {"sparse 1 data", 1, kOptionData, 10, 4096},        {"sparse 2 close", 2, kOptionClose, 0, 4096},
  };
  for (const auto& c : cases) {
    frame f;
    f.sparse = c.sparse;
    f.option = c.option;
    f.dataLen = static_cast<std::uint32_t>(c.data);
    f.dataPayload = std::span(ten).first(c.data);
    Bytes out(kFixedFrameSize);
    auto r = f.bytes(out);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->size(), c.want) << c.name;
    EXPECT_EQ(r->data(), out.data()) << c.name;  // a prefix of the caller's buffer
  }
}

TEST(FrameEncode, CapabilitiesFrameBytes) {
  auto r = capabilitiesFrame().bytes();
  ASSERT_TRUE(r);
  // Starts zeroed, so the comparison also demands zero in each byte not set below, reserved bytes
  // and padding included.
  Bytes want(kFixedFrameSize);
  want[3] = std::byte{0x09};  // option 00 09
  want[27] = std::byte{0x01};  // dataLen 00 00 00 01
  want[52] = std::byte{0x01};  // Sparse = 1
  EXPECT_EQ(*r, want);
}

TEST(FrameEncode, WritesEveryFieldBigEndianAndLeavesReservedAndPadding) {
  const Bytes hdr{std::byte{0xa1}, std::byte{0xa2}};
  const Bytes data{std::byte{0xd1}, std::byte{0xd2}, std::byte{0xd3}};
  frame f;
  f.ip = 6;
  f.sparse = 0;
  // This is 1001, whose two bytes differ, and connID and flowID below use a different byte in each
  // place, so swapped or shifted bytes show up.
  f.option = 0x03e9;
  f.connID = 0x0102030405060708ULL;
  f.flowID = 0x1112131415161718ULL;
  f.headerLen = 2;
  f.dataLen = 3;
  for (std::size_t i = 0; i < 16; ++i) f.address[i] = static_cast<std::uint8_t>(0x20 + i);
  f.protocol = 1;
  f.spare8 = 0x45;
  f.spare16 = 0x4647;
  f.headerPayload = hdr;
  f.dataPayload = data;

  Bytes out(kFixedFrameSize, std::byte{0xee});  // what an earlier frame left
  auto r = f.bytes(out);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), kFixedFrameSize);

  // Prefilled like out, so any byte that bytes() writes outside the fields and the payload makes
  // the comparison fail. The payload ends at 52 + 2 + 3 = 57.
  Bytes want(kFixedFrameSize, std::byte{0xee});
  auto set = [&](std::size_t at, std::initializer_list<int> v) {
    for (int b : v) want[at++] = std::byte(b);
  };
  set(0, {6, 0, 0x03, 0xe9, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18});
  set(20, {0, 0, 0, 2, 0, 0, 0, 3});
  for (std::size_t i = 0; i < 16; ++i) want[28 + i] = std::byte(0x20 + i);
  set(44, {1, 0x45, 0x46, 0x47});
  set(52, {0xa1, 0xa2, 0xd1, 0xd2, 0xd3});  // bytes 48-51 and the padding stay 0xee
  EXPECT_EQ(out, want);

  // Decoding gives back every field, with views into the receive buffer.
  frame g;
  // Each reader insists on its own size, hence the 52-byte prefix here and the whole buffer for
  // shallow_read.
  ASSERT_TRUE(g.read_header(std::span(out).first(kHeaderSize)));
  ASSERT_TRUE(g.validate());
  ASSERT_TRUE(g.shallow_read(out));
  EXPECT_EQ(g.ip, f.ip);
  EXPECT_EQ(g.sparse, f.sparse);
  EXPECT_EQ(g.option, f.option);
  EXPECT_EQ(g.connID, f.connID);
  EXPECT_EQ(g.flowID, f.flowID);
  EXPECT_EQ(g.headerLen, f.headerLen);
  EXPECT_EQ(g.dataLen, f.dataLen);
  EXPECT_EQ(g.address, f.address);
  EXPECT_EQ(g.protocol, f.protocol);
  EXPECT_EQ(g.spare8, f.spare8);
  EXPECT_EQ(g.spare16, f.spare16);
  // Comparing addresses proves that nothing was copied: the data view starts right behind the two
  // header bytes, at 52 + 2 = 54. The views are valid only as long as out is.
  EXPECT_EQ(g.headerPayload.data(), out.data() + 52);
  EXPECT_EQ(g.headerPayload.size(), 2u);
  EXPECT_EQ(g.dataPayload.data(), out.data() + 54);
  EXPECT_TRUE(std::equal(g.dataPayload.begin(), g.dataPayload.end(), data.begin(), data.end()));
}

TEST(FrameDecode, CompactFrameReadIntoAFixedBuffer) {
  const Bytes data(10, std::byte{'z'});
  frame f;
  f.sparse = kSparseCompact;
  f.option = kOptionData;
  f.connID = 42;
  f.dataLen = 10;
  f.protocol = 1;
  f.dataPayload = data;
  auto wire = f.bytes();
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), 62u);

  Bytes rx(kFixedFrameSize);  // the receive buffer holds the frame at the same offsets
  std::copy(wire->begin(), wire->end(), rx.begin());
  frame g;
  // The 4096-byte buffer holds only 62 bytes of frame; dataLen from the header limits the view to
  // bytes 52-61.
  ASSERT_TRUE(g.shallow_read(rx));
  EXPECT_EQ(g.connID, 42u);
  EXPECT_TRUE(g.headerPayload.empty());
  EXPECT_EQ(g.dataPayload.data(), rx.data() + 52);
  EXPECT_TRUE(std::equal(g.dataPayload.begin(), g.dataPayload.end(), data.begin(), data.end()));
}

TEST(FrameDecode, FailedWholeFrameLeavesNoStaleViews) {
  const Bytes old(8, std::byte{1});
  frame f;
  f.headerPayload = old;
  f.dataPayload = old;
  // Full size, so that the read gets past the size check and fails on the option.
  Bytes rx = rawHeader({.option = 0}, kFixedFrameSize);
  EXPECT_EQ(errorOf(f.shallow_read(rx)), "invalid frame option: 0");
  EXPECT_TRUE(f.headerPayload.empty());
  EXPECT_TRUE(f.dataPayload.empty());
}

TEST(Capabilities, Unmarshal) {
  struct Case {
    Bytes payload;
    std::string want;
    std::uint8_t stored;
  };
  // The 9 preset below tells an untouched target from a written one. A payload of the wrong length
  // leaves it at 9, while the value 2 is stored first and refused afterwards.
  const Case cases[] = {
      {{std::byte{1}}, "", 1},
      {{std::byte{0}}, "", 0},
      {{std::byte{2}}, "invalid Sparse value: 2, must be 0 or 1", 2},
      {{}, "expected 1 byte for Capabilities, got 0", 9},
      {{std::byte{1}, std::byte{1}}, "expected 1 byte for Capabilities, got 2", 9},
  };
  for (const auto& c : cases) {
    tunFeatures t{.Sparse = 9};
    EXPECT_EQ(errorOf(unmarshal(&t, c.payload)), c.want);
    EXPECT_EQ(t.Sparse, c.stored);
  }
  // The payload is valid here, so the null target alone causes the error.
  EXPECT_EQ(errorOf(unmarshal(nullptr, Bytes{std::byte{1}})), "cannot unmarshal into nil Capabilities");
}

}  // namespace
}  // namespace qrytide::tunnel
