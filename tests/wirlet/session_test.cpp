/*
 * Pins the JSON wire form of the records exchanged between client and edge. One test compares
 * freshly built records with exact text, another decodes longer replies and encodes them again,
 * and the last two cover what reading tolerates or rejects. Because whole strings are compared, a
 * change in key order, escaping, number format or in which empty keys are left out shows up as a
 * failure.
 */
#include "wirlet/session.h"

#include <gtest/gtest.h>

namespace qrytide::wirlet {
namespace {

namespace json = platform::json;

// The encoder ends its output with a newline, which is why the expected texts end in one.
template <class T>
std::string encoded(const T& v) {
  return json::encode(v);
}

// Golden wire forms: what each record writes, byte for byte, and reads back
// to the same bytes.
TEST(SessionRecords, GoldenForms) {
  // Just two fields are set, so the expected text also shows that the remaining keys are left out
  // while they are empty.
  HttpServiceRule site;
  site.Domain = "a.example";
  site.Secure = true;
  PortServiceRule port;
  port.Port = 2222;
  EditTunRequest edit{"my tunnel", "a.example"};
  RegisterRequest reg{"tok", "id-1", "h.example", "<b>&co"};
  TunRequest tun;
  tun.TunID = UIDFromString("000102030405060708090a0b0c0d0e0f");
  // The flow ID is the largest 64-bit unsigned value. It would not survive a signed 64-bit integer
  // or a double, so this shows that the number is carried at full width.
  ServiceCheckResponse checks{true, "", std::vector<ServiceCheck>{{18446744073709551615ull, true}}};

  struct Case {
    const char* name;
    std::string got, want;
  };
  // Raw strings take no escapes, so the newline stands in an ordinary literal that the compiler
  // joins on. The records differ in how they treat empty values: a port rule leaves keys out, a
  // port map writes zeros, and the list fields of a relay request are written as null.
  const Case cases[] = {
      {"rule with domain and secure only", encoded(site), R"({"domain":"a.example","secure":true})" "\n"},
      {"port rule with port only", encoded(port), R"({"port":2222})" "\n"},
      {"port map always carries four keys", encoded(PortMapRule{}),
       R"({"port":0,"dstPort":0,"destination":"","transport":""})" "\n"},
      {"edit request capitalises Name", encoded(edit), R"({"Name":"my tunnel","hostname":"a.example"})" "\n"},
      {"escaped text", encoded(reg), R"({"token":"tok","id":"id-1","hostname":"h.example","name":"\u003cb\u003e\u0026co"})" "\n"},
      {"UID as quoted hex", encoded(tun), R"({"tunnelID":"000102030405060708090a0b0c0d0e0f"})" "\n"},
      {"zero UID", encoded(TunRequest{}), R"({"tunnelID":"00000000000000000000000000000000"})" "\n"},
      {"empty lists as null", encoded(RelayRequest{}), R"({"https":null,"ports":null,"portmaps":null})" "\n"},
      {"auth reply", encoded(AuthResponse{}),
       R"({"status":false,"message":"","poolSize":0,"bandwidth":false,"previous":null})" "\n"},
      {"management configuration leaves out empty keys", encoded(TunConfiguration{}),
       R"({"status":false,"version":"","os":"","arch":"","https":null,"ports":null,"portmaps":null})" "\n"},
      {"uint64 flow ids", encoded(checks),
       R"({"status":true,"error":"","services":[{"flowID":18446744073709551615,"available":true}]})" "\n"},
      {"basic reply", encoded(BasicResponse{true, "ok", ""}), R"({"status":true,"message":"ok","error":""})" "\n"},
      {"port management reply", encoded(PortMgmtResponse{443, true, "", ""}),
       R"({"port":443,"status":true,"error":"","message":""})" "\n"},
      {"client info", encoded(ClientInfoResponse{true, "", "1.2.0", "go", true, false}),
       R"({"status":true,"error":"","version":"1.2.0","runtimeVersion":"go","isUpdated":true,"isTunConnected":false})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Records with times, durations, nested records and lists read and write back
// byte for byte.
TEST(SessionRecords, RoundTrips) {
  // The uptime is in nanoseconds: 90000000000 is 90 seconds. The fraction in 10:20:30.5Z has to
  // come back as one digit, neither padded nor dropped.
  const std::string auth =
      R"({"status":true,"message":"","poolSize":4,"bandwidth":false,"previous":{"host":"192.0.2.1",)"
      R"("established":"2024-05-01T10:20:30.5Z","uptime":90000000000,)"
      R"("client":{"version":"1.2.0","os":"linux","arch":"x86-64","dashboard":true}}})" "\n";
  // Each kind of result has its own set of keys: the site entry nests its rule under http, and the
  // port map entry alone carries a warning.
  const std::string relay =
      R"({"status":true,"message":"","error":"","https":[{"http":{"domain":"a.example","secure":true,)"
      R"("port":8080,"firewall":[{"sequence":1,"action":"allow","network":"10.0.0.0/8"}]},"status":true,)"
      R"("domainUnverified":false,"planLimitation":true,"message":"limit"}],)"
      R"("ports":[{"port":2222,"status":false,"message":"taken"}],)"
      R"("portmaps":[{"port":8000,"status":true,"warning":true,"message":""}]})" "\n";
  // One time has no fraction and the other has .25, so both ways of writing a time are covered in
  // a single record.
  const std::string release =
      R"({"status":true,"message":"","error":"","releases":[{"id":"000102030405060708090a0b0c0d0e0f",)"
      R"("created":"2024-05-01T10:20:30Z","modified":"2024-05-02T00:00:00.25Z","latest":true,"active":true,)"
      R"("package":"client","version":"1.2.0","filename":"client.tar.gz","kind":"Archive","os":"linux",)"
      R"("arch":"mips32-le","fileSize":123456,"hash":"abc","url":"https://dl.example/client.tar.gz"}]})" "\n";

  auto a = json::decodeAs<AuthResponse>(auth);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->Previous);
  // Single fields are checked as well as the text, because comparing the text alone would not show
  // which member a value was read into.
  EXPECT_EQ(a->Previous->Uptime.count(), 90'000'000'000);
  EXPECT_TRUE(a->Previous->Client.Dashboard);
  EXPECT_EQ(encoded(*a), auth);

  auto r = json::decodeAs<RelayResponse>(relay);
  ASSERT_TRUE(r) << r.error().message();
  // The size is asserted before indexing, so a short list fails the test instead of reading past
  // its end.
  ASSERT_EQ(r->Https.size(), 1u);
  ASSERT_TRUE(r->Https[0].Http);
  EXPECT_EQ(r->Https[0].Http->Firewall.Rules.at(0).Network, "10.0.0.0/8");
  EXPECT_EQ(encoded(*r), relay);

  auto rel = json::decodeAs<ReleaseResponse>(release);
  ASSERT_TRUE(rel) << rel.error().message();
  ASSERT_EQ(rel->Releases.size(), 1u);
  // The last two digits of the ID are 0f, so byte 15 holds the value 15.
  EXPECT_EQ(rel->Releases[0].ID.Bytes()[15], 15);
  EXPECT_EQ(rel->Releases[0].Arch, "mips32-le");
  EXPECT_EQ(encoded(*rel), release);
}

TEST(SessionRecords, Reading) {
  // "message" versus "error": each reply reads its failure text from its own key.
  auto auth = json::decodeAs<AuthResponse>(R"({"status":false,"message":"bad key","error":"other"})");
  ASSERT_TRUE(auth);
  // For a login reply the Error member comes from the key message, and the text under error is not
  // used. The registration reply below does the same.
  EXPECT_EQ(auth->Error, "bad key");
  auto reg = json::decodeAs<RegisterResponse>(R"({"message":"no token","error":"other"})");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Error, "no token");
  // The basic reply has room for both texts, so here each key fills the member of its own name.
  auto basic = json::decodeAs<BasicResponse>(R"({"status":false,"message":"m","error":"why"})");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->Error, "why");
  EXPECT_EQ(basic->Message, "m");

  // Keys matched ignoring case; unknown keys ignored.
  auto rule = json::decodeAs<HttpServiceRule>(R"({"DOMAIN":"a.example","whatever":[1],"Secure":true})");
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->Domain, "a.example");
  EXPECT_TRUE(rule->Secure);
  EXPECT_FALSE(json::decodeAs<HttpServiceRule>(R"({"port":"80"})"));

  EXPECT_EQ(json::decodeAs<PortRequest>(R"({"port":443})").value().Port, 443);
  // 65535 is the largest port and 65536 is one past it. Reading has to fail here, since cutting
  // the value to 16 bits would give 0.
  auto big = json::decodeAs<PortRequest>(R"({"port":65536})");
  ASSERT_FALSE(big);

  // Lists written as null or [] read alike; releases may be absent.
  for (const char* text : {R"({"status":true,"releases":null})", R"({"status":true,"releases":[]})",
                           R"({"status":true})"}) {
    auto r = json::decodeAs<ReleaseResponse>(text);
    ASSERT_TRUE(r) << text;
    // Status is checked too, so that a list given as null or left out does not disturb the fields
    // around it.
    EXPECT_TRUE(r->Status);
    EXPECT_TRUE(r->Releases.empty()) << text;
  }
}

TEST(SessionRecords, LenientUIDReading) {
  struct Case {
    const char* text;
    std::string want;
  };
  const std::string zero(32, '0');
  // Four digits fill two bytes and the other 14 stay zero, hence 28 zeros after abcd. An odd
  // number of digits, text that is not hexadecimal and values that are not strings all give the
  // zero UID.
  const Case cases[] = {
      {R"({"tunnelID":"000102030405060708090a0b0c0d0e0f"})", "000102030405060708090a0b0c0d0e0f"},
      {R"({"tunnelID":"abcd"})", "abcd" + std::string(28, '0')},
      {R"({"tunnelID":"abc"})", zero},
      {R"({"tunnelID":"xyz0"})", zero},
      {R"({"tunnelID":null})", zero},
      {R"({"tunnelID":123})", zero},
      {R"({"tunnelID":true})", zero},
  };
  for (const auto& c : cases) {
    TunRequest t;
    // Starts from a value other than zero, so a case expecting zeros shows that reading replaced
    // the old UID and did not merely leave it alone.
    t.TunID = UIDFromString("ff");
    auto st = json::decode(c.text, t);
    // Decoding succeeds even for an unusable ID. Callers get no error and have to look for the
    // zero UID themselves.
    ASSERT_TRUE(st) << c.text;
    EXPECT_EQ(t.TunID.String(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qrytide::wirlet
