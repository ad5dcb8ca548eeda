/*
 * Checks the identities used for flows, connections and resolvers. A flow's ID must follow from
 * its protocol, host and port alone, so the vectors pin the tuple text first and then the number
 * hashed from it. Connection IDs are random instead, so they are tested by range and spread over
 * many draws. The null resolver returns a task, which a running loop drives to its error.
 */
#include "tunnel/flow.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/loop.h"

namespace qrytide::tunnel {
namespace {

// Expected identifiers computed independently (python3 hashlib.sha1, first 8
// digest bytes read big-endian).
TEST(Flow, IdentifierVectors) {
  struct Case {
    const char* protocol;
    const char* host;
    std::int32_t port;
    const char* tuple;
    std::uint64_t id;
  };
  // An empty host still keeps both colons ("tcp::0"), and a negative port keeps its sign, down to
  // the lowest 32-bit value.
  const Case cases[] = {
      {"tcp", "", 9001, "tcp::9001", 5738010090154783849ULL},  // digest 4fa181c695487469...
      {"tcp", "", -80, "tcp::-80", 8387352977178874523ULL},    // digest 7465dd183a8fd29b...
      {"tcp", "example.com", 443, "tcp:example.com:443", 16519875549600251098ULL},
      {"tcp", "Example.com", 443, "tcp:Example.com:443", 12853309703274555280ULL},  // no case folding
      {"tcp", "wirlet-internal-socks-server", -9001, "tcp:wirlet-internal-socks-server:-9001",
       10909920782758585775ULL},
      {"tcp", "qrytide-client-management-api", -80, "tcp:qrytide-client-management-api:-80",
       8950655711899184085ULL},
      {"tcp", "", 0, "tcp::0", 1182765078243479652ULL},
      {"tcp", "a", INT32_MIN, "tcp:a:-2147483648", 4084196150899885703ULL},
  };
  for (const auto& c : cases) {
    Flow f{.Protocol = c.protocol, .DestHost = c.host, .SrcPort = c.port};
    EXPECT_EQ(f.TupleString(), c.tuple);
    EXPECT_EQ(f.ID(), c.id) << c.tuple;
    EXPECT_EQ(f.String(), std::to_string(c.id));
  }
}

TEST(Flow, EqualIgnoresUidAndProto) {
  Flow a{.Proto = 1, .Protocol = "tcp", .DestHost = "web.example", .SrcPort = 443};
  Flow b = a;
  b.UID.bytes[0] = 7;
  b.Proto = 9;
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.ID(), b.ID());

  // Each copy differs from a in one field only, so a failure names the field that dropped out of
  // the comparison or the hash.
  Flow host = a, port = a, proto = a;
  host.DestHost = "Web.example";
  port.SrcPort = 80;
  proto.Protocol = "udp";
  for (const Flow* other : {&host, &port, &proto}) {
    EXPECT_FALSE(a.Equal(*other)) << other->TupleString();
    EXPECT_NE(a.ID(), other->ID()) << other->TupleString();
  }
}

TEST(Uid, ZeroAndText) {
  UID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), std::string(32, '0'));

  UID one;
  one.bytes[15] = 1;
  EXPECT_FALSE(one.IsZero());
  // Sixteen bytes print as 32 digits; the last byte, 1, must come out as "01", with its leading
  // zero.
  EXPECT_EQ(one.String(), std::string(31, '0') + "1");
  EXPECT_FALSE(one.Equals(zero));

  UID mixed;
  // Multiplying by 17 repeats the hex digit: 1 gives 0x11, 15 gives 0xff, which still fits a byte.
  for (std::size_t i = 0; i < 16; ++i) mixed.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(mixed.String(), "00112233445566778899aabbccddeeff");
  UID copy = mixed;
  EXPECT_TRUE(copy.Equals(mixed));
}

TEST(ConnId, TopBitAlwaysClearAndValuesVary) {
  std::uint64_t seenBits = 0;
  std::set<std::uint64_t> distinct;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t id = newConnID();
    EXPECT_LT(id, 9223372036854775807ULL);
    // OR-ing gathers each bit set in at least one draw; a bit stuck at zero would leave a gap in
    // the final mask.
    seenBits |= id;
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), 2000u);
  EXPECT_EQ(seenBits, 0x7fffffffffffffffULL);  // every low 63 bits is drawn at some point
}

TEST(NullResolver, RefusesEveryStreamAndClosesCleanly) {
  platform::Loop loop;
  loop.start();
  NullResolver r;
  for (std::uint64_t id : {0ULL, 5738010090154783849ULL, ~0ULL}) {
    auto st = loop.run(r.Resolve(id, nullptr));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "null resolving does nothing");
  }
  EXPECT_TRUE(r.Close());
}

}  // namespace
}  // namespace qrytide::tunnel
