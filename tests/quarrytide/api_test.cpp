/*
 * Checks how a service's base URL is built from scheme, host and port, and how request and reply
 * bodies map to JSON. The URL half runs a table through baseURL, which yields either text or an
 * error. The body half encodes requests to exact text, including the final newline, and decodes
 * hand-written replies into fresh records.
 */
#include "quarrytide/api.h"

#include <gtest/gtest.h>

namespace qrytide::quarrytide {
namespace {

TEST(BaseURL, SchemeAndPortTable) {
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* want;  // URL, or the error text
    bool ok;
  };
  // With no scheme given, 80 and 443 pick http and https and drop out of the URL, while 8080 gives
  // http and stays. A given scheme keeps its port even where it looks odd, as in http with 443.
  const Case cases[] = {
      {"", "api.example", 80, "http://api.example", true},
      {"", "api.example", 443, "https://api.example", true},
      {"", "api.example", 8080, "http://api.example:8080", true},
      {"", "api.example", 8443, "cannot subsitute scheme with non-standard port", false},
      {"https", "api.example", 8443, "https://api.example:8443", true},
      {"http", "api.example", 443, "http://api.example:443", true},
      {"https", "api.example", 80, "https://api.example:80", true},
      {"HTTPS", "api.example", 443, "HTTPS://api.example:443", true},  // given schemes are used unchanged
      {"", "", 0, "host is not set", false},
      {"https", "api.example", 0, "port is not set", false},
  };
  for (const auto& c : cases) {
    auto got = baseURL(c.scheme, c.host, c.port);
    if (c.ok) {
      ASSERT_TRUE(got) << c.want << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(APIBodies, RequestKeysAndReplyReading) {
  // An empty hostname and name are left out of the body altogether, so a token alone makes a
  // one-key object.
  EXPECT_EQ(json::encode(ClientInitTokenRequest{"t0k", "", ""}), "{\"token\":\"t0k\"}\n");
  EXPECT_EQ(json::encode(ClientInitTokenRequest{"t", "h", "n"}), "{\"token\":\"t\",\"hostname\":\"h\",\"name\":\"n\"}\n");
  // An unset UID is not left out: it is written as 32 zeros.
  ServerJoinRequest join;
  join.Region = "eu-west";
  EXPECT_EQ(json::encode(join), "{\"serverID\":\"00000000000000000000000000000000\",\"region\":\"eu-west\"}\n");
  EXPECT_EQ(json::encode(SubdomainEditRequest{"aa", "bb", "save"}),
            "{\"subdomainID\":\"aa\",\"tunID\":\"bb\",\"action\":\"save\"}\n");
  EXPECT_EQ(json::encode(DomainRequest{"app", "tunnels.example", {}}),
            "{\"subdomain\":\"app\",\"domain\":\"tunnels.example\",\"userID\":\"00000000000000000000000000000000\"}\n");

  IdentAuthResponse ident;
  // The short tunnelID "0102" fills the leading bytes and the rest stay zero, hence the snippet
  // 01020000.
  ASSERT_TRUE(json::decode(R"({"STATUS":true,"apikey":"k1","MaxTunnels":true,"tunnelID":"0102","region":"us"})", ident));
  EXPECT_TRUE(ident.Status);
  EXPECT_EQ(ident.Key, "k1");
  EXPECT_TRUE(ident.MaxTunnels);
  EXPECT_EQ(ident.TunnelID.Snippet(), "01020000");

  TunListResponse tunnels;
  ASSERT_TRUE(json::decode(R"({"status":true,"tunnels":[{"name":"x"}]})", tunnels));
  EXPECT_TRUE(tunnels.Tunnels.empty()) << "the list is read under \"tunnel\" only";
  ASSERT_TRUE(json::decode(R"({"status":true,"tunnel":[{"name":"x"}]})", tunnels));
  ASSERT_EQ(tunnels.Tunnels.size(), 1u);
  EXPECT_EQ(tunnels.Tunnels[0].Name, "x");
}

}  // namespace
}  // namespace qrytide::quarrytide
