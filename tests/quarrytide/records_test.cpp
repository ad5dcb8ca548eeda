/*
 * Pins down the service's data records: their JSON form, the texts derived from their numbers, the
 * state tests, the service sums and the generated secrets. Encoded output is compared as exact
 * text, so key order, null values and the trailing newline all count. Decoding is looser: keys
 * match in any letter case and unknown keys are skipped. Reordering a record's fields or changing
 * how an empty value is written will show up here.
 */
#include "quarrytide/records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarrytide/software.h"

namespace qrytide::quarrytide {
namespace {

// Serves both as input and as expected output, so it has to be in the encoder's own key order and
// end with its newline. The created time has a fraction and an offset, both of which must survive
// the round trip.
constexpr const char* kTunnelJSON =
    R"({"id":"0102030405060708090a0b0c0d0e0f10","userID":"ffeeddccbbaa99887766554433221100",)"
    R"("created":"2024-05-01T10:00:00.5+02:00","lastActive":"0001-01-01T00:00:00Z","state":2,)"
    R"("uptime":3600,"numHttps":1,"numPorts":0,"bandwidth":{"daily":1000,"monthly":2500000000},)"
    R"("name":"web","hostname":"web-1.tunnels.example","address":"203.0.113.7",)"
    R"("client":{"version":"v1.2.0","os":"linux","arch":"mips"}})"
    "\n";

TEST(Records, TunnelKeepsItsKeysAndDropsFieldsNotInJSON) {
  std::string input = kTunnelJSON;
  // Keys the record does not carry (its server, its services) are ignored.
  input.insert(1, R"("ServerID":"0102030405060708090a0b0c0d0e0f10","Https":[{"Active":true}],)");
  Tunnel t;
  ASSERT_TRUE(json::decode(input, t));
  EXPECT_EQ(t.ID.String(), "0102030405060708090a0b0c0d0e0f10");
  // 2500000000 bytes divided by 1000 three times gives 2.50 GB.
  EXPECT_EQ(t.Bandwidth.Monthly.String(), "2.50 GB");
  EXPECT_EQ(t.Client.Arch, "mips");
  EXPECT_TRUE(t.ServerID.IsZero());
  EXPECT_TRUE(t.Https.empty());

  // These fields live in memory only. Filling them must leave the encoded text equal to the
  // original.
  t.ServerID = UIDFromString("aa");
  t.VantleState = 9;
  t.Https.push_back({});
  t.Server = std::make_shared<Server>();
  EXPECT_EQ(json::encode(t), kTunnelJSON);
}

TEST(Records, KeysAreMatchedWithoutRegardToCase) {
  Server s;
  // The keys mix lower and upper case, including those of the nested state, and each must still
  // reach its field.
  ASSERT_TRUE(json::decode(
      R"({"id":"0102030405060708090a0b0c0d0e0f10","hostname":"edge-3","region":"eu-west","state":1,)"
      R"("numtunnels":4,"MAXTUNNELS":10,"usage":2,"currentstate":{"numconnections":7}})",
      s));
  EXPECT_EQ(s.ID.Snippet(), "01020304");
  EXPECT_EQ(s.Hostname, "edge-3");
  EXPECT_EQ(s.Region, "eu-west");
  EXPECT_EQ(s.NumTunnels, 4);
  EXPECT_EQ(s.MaxTunnels, 10);
  EXPECT_EQ(s.UsageString(), "Paid");
  EXPECT_EQ(s.CurrentState.NumConnections, 7);

  Domain d;
  ASSERT_TRUE(json::decode(R"({"name":"shop.example","verified":true,"value":"tok","lastupdate":"2024-01-02T03:04:05Z"})", d));
  EXPECT_EQ(d.Name, "shop.example");
  EXPECT_TRUE(d.Verified);
  EXPECT_EQ(d.Value, "tok");
  EXPECT_EQ(d.LastUpdate.year(), 2024);
}

TEST(Records, WrongTypesFailButBadUIDsDoNot) {
  struct Case {
    const char* json;
    const char* error;  // "" for success
  };
  // Usage is an 8-bit unsigned field, so 300 and -1 are out of range while 255 is the largest
  // value that fits. A UID that is malformed, a number or null leaves the ID zero without failing
  // the whole record, and null is accepted for the list fields too.
  const Case cases[] = {
      {R"({"Usage":300})", "json: cannot unmarshal number 300 into Go struct field Server.Usage of type uint8"},
      {R"({"Usage":-1})", "json: cannot unmarshal number -1 into Go struct field Server.Usage of type uint8"},
      {R"({"NumTunnels":"4"})", "json: cannot unmarshal string into Go struct field Server.NumTunnels of type int32"},
      {R"({"Bandwidth":{"daily":"lots"}})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"Usage":255,"ID":"not hex"})", ""},
      {R"({"ID":12345})", ""},
      {R"({"ID":null,"AdminKey":null,"Tunnels":null})", ""},
  };
  for (const auto& c : cases) {
    // A new Server for each row, so the zero-ID check cannot be affected by an earlier one.
    Server s;
    auto st = json::decode(c.json, s);
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().message();
      EXPECT_TRUE(s.ID.IsZero()) << c.json;
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().message(), c.error) << c.json;
    }
  }
}

// Server's own keys are written with capitals, unlike Tunnel's, while the nested bandwidth keeps
// its lower-case keys. Unset lists come out as null, not as empty arrays.
TEST(Records, ServerWrittenWithFieldNames) {
  Server s;
  s.ID = UIDFromString("0102030405060708090a0b0c0d0e0f10");
  s.Usage = 1;
  s.Region = "eu-west";
  constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
  constexpr const char* kZeroUID = "00000000000000000000000000000000";
  // In this format string doubled braces stand for literal ones; {0} is the zero time and {1} the
  // zero UID.
  EXPECT_EQ(json::encode(s),
            fmt::format(R"({{"ID":"0102030405060708090a0b0c0d0e0f10","Created":"{0}","LastUpdate":"{0}",)"
                        R"("Type":0,"State":0,"Bandwidth":{{"daily":0,"monthly":0}},"Uptime":0,"Hostname":"",)"
                        R"("Address":"","AddressV6":"","Provider":"","Region":"eu-west","DataCenter":"",)"
                        R"("Version":"","NumTunnels":0,"MaxTunnels":0,"Usage":1,"NumTokens":0,)"
                        R"("CurrentState":{{"ServerID":"{1}","Errors":null,"Timestamp":"{0}","Uptime":0,)"
                        R"("NumTunnels":0,"NumConnections":0,"OnlineTunnels":null,"Http":null,"Tcp":null}},)"
                        R"("AdminKey":null,"Tunnels":null}})"
                        "\n",
                        kZeroTime, kZeroUID));
}

TEST(Records, ByteSizeAndUptimeTexts) {
  struct Size {
    std::int64_t n;
    const char* text;
  };
  // Units step by 1000, and the unit is chosen before rounding: 999999 is below a million, so it
  // is shown as 999.999 KB rounded to 1000.00 KB. Likewise 1536 becomes 1.536 and prints as 1.54
  // KB. A negative size stays in bytes.
  for (auto c : {Size{999, "999.00 B"}, Size{1000, "1.00 KB"}, Size{1536, "1.54 KB"},
                 Size{999999, "1000.00 KB"}, Size{2500000000, "2.50 GB"}, Size{-5, "-5.00 B"},
                 Size{1000000000000, "1.00 TB"}}) {
    EXPECT_EQ(ByteSize(c.n).String(), c.text) << c.n;
  }
  struct Up {
    std::int64_t secs;
    const char* text;
  };
  // The unit changes at 60, 3600 and 86400 seconds, and rounding comes afterwards: 3599 / 60 is
  // 59.98 and prints as 60.0 min, not 1.0 hrs. Negative values stay in seconds.
  for (auto c : {Up{0, "0 secs"}, Up{59, "59 secs"}, Up{60, "1.0 min"}, Up{90, "1.5 min"},
                 Up{3599, "60.0 min"}, Up{3600, "1.0 hrs"}, Up{86399, "24.0 hrs"}, Up{86400, "1.0 days"},
                 Up{-7, "-7 secs"}}) {
    // Tunnel and Server must give the same text for the same number of seconds.
    Tunnel t;
    t.Uptime = c.secs;
    Server s;
    s.Uptime = c.secs;
    EXPECT_EQ(t.UptimeString(), c.text) << c.secs;
    EXPECT_EQ(s.UptimeString(), c.text) << c.secs;
  }
  ServerState st;
  // ServerState counts in nanoseconds, unlike the seconds above, and hours are cut down rather
  // than rounded, so 1.99 hours reads as 1.
  st.Uptime = 7'199'999'999'999;  // just under two hours, in nanoseconds
  EXPECT_EQ(st.UptimeHours(), "1 hours");
}

TEST(Records, ServerTexts) {
  Server s;
  s.ID = UIDFromString("0102030405060708090a0b0c0d0e0f10");
  s.Hostname = "edge-3.example";
  s.Address = "203.0.113.7";
  s.Provider = "metal";
  s.Region = "eu-west";
  // An empty field keeps its line: the v6 address is blank here but its label still appears.
  EXPECT_EQ(s.String(),
            "\nID: 0102030405060708090a0b0c0d0e0f10\nHostname: edge-3.example\nAddress: 203.0.113.7\n"
            "Address (v6): \nProvider: metal\nRegion: eu-west\n");
  // Indexed by the usage number. 0 and the out-of-range 5 both read as Unknown.
  const char* usage[] = {"Unknown", "Free", "Paid", "Mixed", "Debug", "Unknown"};
  for (int u = 0; u <= 5; ++u) {
    s.Usage = static_cast<std::uint8_t>(u);
    EXPECT_EQ(s.UsageString(), usage[u]) << u;
  }
  // States 0 and 6 count as active and 7 does not, so a Server's numbers cannot be read with the
  // Tunnel table in the next test.
  for (int state : {0, 6}) {
    s.State = static_cast<std::uint16_t>(state);
    EXPECT_TRUE(s.IsActive()) << state;
  }
  s.State = 7;
  EXPECT_FALSE(s.IsActive());
}

TEST(Records, TunnelStateTestsAndServiceSums) {
  struct Case {
    std::uint16_t state;
    bool visible, active, online;
  };
  // States 1 to 4 are visible, 1 to 3 active, and 2 alone is online; 0 and 5 are none of these.
  for (auto c : {Case{0, false, false, false}, Case{1, true, true, false}, Case{2, true, true, true},
                 Case{3, true, true, false}, Case{4, true, false, false}, Case{5, false, false, false}}) {
    Tunnel t;
    t.State = c.state;
    EXPECT_EQ(t.IsVisible(), c.visible) << c.state;
    EXPECT_EQ(t.IsActive(), c.active) << c.state;
    EXPECT_EQ(t.IsOnline(), c.online) << c.state;
  }
  Tunnel t;
  auto http = [](const char* name, bool active, std::int64_t monthly) {
    HttpService h;
    h.DomainName = name;
    h.Active = active;
    h.Bandwidth.Monthly = monthly;
    return h;
  };
  t.Https = {http("a.example", true, 10), http("b.example", false, 20), http("a.example", true, 30)};
  PortService p;
  p.Active = true;
  p.Bandwidth.Monthly = 5;
  p.Bandwidth.Daily = 1000;  // daily counts are not summed
  t.Ports = {p, PortService{}};
  // Only active services are counted: two of the three HTTP entries and one of the two ports make
  // 3.
  EXPECT_EQ(t.NumServices(), 3);
  // Monthly use is summed over inactive services as well: 10 + 20 + 30 + 5 = 65.
  EXPECT_EQ(t.DataUsage(), 65);
  auto names = t.DomainNames();
  // Each domain name is returned once, inactive ones included. Sorting keeps the test independent
  // of the order in which they come.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(Records, SubdomainFQDNAndNullReferences) {
  Subdomain s;
  s.Value = "app";
  // Without a tenant there is no parent domain to append, so the full name is empty rather than
  // just "app".
  EXPECT_EQ(s.FQDN(), "");
  auto text = json::encode(s);
  // Unset references are written as null and are the last keys of the object.
  EXPECT_NE(text.find(R"("value":"app","tenant":null,"tunnel":null})"), std::string::npos) << text;

  // Decoding an object into an empty reference creates the record it points to.
  ASSERT_TRUE(json::decode(
      R"({"value":"app","tenant":{"domain":"tunnels.example","available":true},"tunnel":{"hostname":"h1"}})", s));
  ASSERT_TRUE(s.Tenant);
  EXPECT_EQ(s.FQDN(), "app.tunnels.example");
  ASSERT_TRUE(s.Tunnel);
  EXPECT_EQ(s.Tunnel->Hostname, "h1");
  EXPECT_TRUE(s.IsValid());
  // A subdomain value of 256 characters is too long, while a tenant domain of 255 is still
  // accepted.
  s.Value = std::string(256, 'a');
  EXPECT_FALSE(s.IsValid());
  TenantDomain td;
  td.Domain = std::string(255, 'a');
  EXPECT_TRUE(td.IsValid());
}

TEST(Records, GeneratedSecretsAreHexOfTheirLength) {
  auto isHex = [](const std::string& s) {
    // isxdigit needs a value in the unsigned char range, hence the cast from a possibly negative
    // char.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  APIKey k;
  k.Generate();
  EXPECT_EQ(k.Value.size(), 64u);
  EXPECT_TRUE(isHex(k.Value));
  auto first = k.Value;
  k.Generate();
  // A second call must replace the value with a new one, not append to it or repeat it.
  EXPECT_NE(k.Value, first);
  // The argument counts characters of the result, not random bytes.
  k.GenerateEx(10);
  EXPECT_EQ(k.Value.size(), 10u);
  Domain d;
  d.GenerateToken();
  EXPECT_EQ(d.Value.size(), 224u);
  EXPECT_TRUE(isHex(d.Value));
}

TEST(Records, SoftwareReadsAndWritesItsKeysInOrder) {
  const std::string text =
      R"({"id":"0102030405060708090a0b0c0d0e0f10","created":"2024-05-01T10:00:00Z",)"
      R"("modified":"2024-05-02T10:00:00Z","latest":true,"active":true,"package":"qrytide",)"
      R"("version":"v1.3.0","filename":"qrytide_linux_mips.tar.gz","kind":"Archive","os":"linux",)"
      R"("arch":"mips32","fileSize":1234,"hash":"AB12","url":"https://downloads.example/q.tar.gz"})"
      "\n";
  Software s;
  // The text is already in the encoder's order, so reading it and writing it back must give the
  // same bytes. The hash keeps its upper-case letters.
  ASSERT_TRUE(json::decode(text, s));
  EXPECT_EQ(s.GOARCH(), "mips");
  EXPECT_EQ(s.FileSize, 1234);
  EXPECT_EQ(json::encode(s), text);
}

}  // namespace
}  // namespace qrytide::quarrytide
