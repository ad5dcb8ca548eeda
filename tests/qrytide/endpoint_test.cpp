/*
 * Checks how the service endpoint is parsed, stored and looked up, and how UIDs are generated and
 * converted to text. The endpoint set by SetServiceEndpoint outlives each call, so the tests first
 * set a known value and then see whether a call changed it. Lookups also read an environment
 * variable, which a scoped guard sets for one case at a time. The tables pin exact error texts
 * and, for the setter, what is printed to standard output.
 */
#include "qrytide/endpoint.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace qrytide {
namespace {

// Sets the variable for one scope, or unsets it when given null. The destructor leaves it unset
// whatever it held before.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) setenv(kServiceEndpointEnv, value, 1); else unsetenv(kServiceEndpointEnv);
  }
  ~EnvGuard() { unsetenv(kServiceEndpointEnv); }
};

TEST(EndpointTest, SetServiceEndpointTable) {
  struct Case {
    std::string url;
    std::string stored;  // empty: fails
    std::string error;
    std::string printed;
  };
  // A bare trailing colon asks for the scheme's default port, 443 or 80, whereas no colon at all
  // is an error. The scheme is lower-cased, user info, path, query and fragment are dropped, IPv6
  // brackets stay, and port 0012 is stored as 12. "https:svc.example:443" has no "//", so its host
  // is empty and the printed line ends after the colon.
  const Case cases[] = {
      {"https://svc.example:", "https://svc.example:443", "", ""},
      {"http://svc.example:", "http://svc.example:80", "", ""},
      {"https://svc.example:8443", "https://svc.example:8443", "", ""},
      {"HTTPS://svc.example:", "https://svc.example:443", "", ""},
      {"http://user:pw@svc.example:8080/api?x=1#top", "http://svc.example:8080", "", ""},
      {"https://[::1]:8443", "https://[::1]:8443", "", ""},
      {"https://[2001:db8::2]:", "https://[2001:db8::2]:443", "", ""},
      {"https://svc.example:0012", "https://svc.example:12", "", ""},
      {"https://svc.example", "", "address svc.example: missing port in address",
       "split host port error: svc.example\n"},
      {"https://[::1]", "", "address [::1]: missing port in address", "split host port error: [::1]\n"},
      {"ftp://svc.example:21", "", "unrecognized scheme", ""},
      {"https:svc.example:443", "", "missing port in address", "split host port error: \n"},
      {"https://svc.example:abc", "", "parse \"https://svc.example:abc\": invalid port \":abc\" after host",
       "url parse error\n"},
      {"https://bad host:1", "", "parse \"https://bad host:1\": invalid character \" \" in host name",
       "url parse error\n"},
      {"://svc.example:1", "", "parse \"://svc.example:1\": missing protocol scheme", "url parse error\n"},
      {"https://svc.example:1/%zz", "", "parse \"https://svc.example:1/%zz\": invalid URL escape \"%zz\"",
       "url parse error\n"},
      {"https://svc\x7f.example:1", "", "parse \"https://svc\\x7f.example:1\": net/url: invalid control character in URL",
       "url parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Gives each case the same starting value, so a failed call can be shown to leave the stored
    // endpoint alone.
    ASSERT_TRUE(SetServiceEndpoint("https://reset.example:1"));
    ::testing::internal::CaptureStdout();
    auto st = SetServiceEndpoint(c.url);
    // Capturing ends before the first check, since gtest writes its own failure messages to
    // standard output too.
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.printed);
    if (c.stored.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(ServiceEndpoint(), "https://reset.example:1");
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ServiceEndpoint(), c.stored);
      // The stored text goes through the parser again.
      auto again = GetServiceHostPort("");
      EXPECT_TRUE(again) << (again ? "" : again.error().message());
    }
  }
}

TEST(EndpointTest, GetServiceHostPortPrecedence) {
  // This is the last fallback. Its trailing colon is resolved to 443 on storing, so lookups that
  // reach it find an explicit port.
  ASSERT_TRUE(SetServiceEndpoint("https://flag.example:"));
  struct Case {
    std::string configured;
    const char* env;
    std::string scheme, host;
    int port;
    std::string error;
  };
  const Case cases[] = {
      {"", nullptr, "https", "flag.example", 443, ""},
      {"", "   ", "https", "flag.example", 443, ""},
      {"", "  http://env.example:8080 \n", "http", "env.example", 8080, ""},
      {"ftp://cfg.example:21", "http://env.example:8080", "ftp", "cfg.example", 21, ""},
      {"https://[::1]:9443", nullptr, "https", "::1", 9443, ""},
      {"https://cfg.example", "http://env.example:8080", "", "", 0,
       "address cfg.example: missing port in address"},
      {"https://cfg.example:", nullptr, "", "", 0, "expecting explicit port from service endpoint, not found"},
      {"", "http://env.example", "", "", 0, "address env.example: missing port in address"},
      {"https://cfg.example:x", nullptr, "", "", 0,
       "parse \"https://cfg.example:x\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " | " + (c.env ? c.env : "(unset)"));
    // Built inside the loop so the variable is cleared again before the next case.
    EnvGuard env(c.env);
    auto got = GetServiceHostPort(c.configured);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(EndpointTest, SplitHostPortTable) {
  struct Case {
    std::string in, host, port, error;
  };
  // An empty host or an empty port is allowed as long as the colon is there. An IPv6 address needs
  // brackets, which are stripped from the result; without them "::1:80" is ambiguous and refused.
  const Case cases[] = {
      {"a.example:80", "a.example", "80", ""},
      {"a.example:", "a.example", "", ""},
      {":443", "", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {"a.example", "", "", "address a.example: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = detail::splitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(UIDTest, NewUIDIsVersion4AndRandom) {
  UID a = NewUID(), b = NewUID();
  EXPECT_FALSE(a.Equals(b));
  for (const UID& u : {a, b}) {
    // The top four bits of byte 6 hold the version, so 0x4a & 0xf0 gives 0x40. The top two bits of
    // byte 8 must be 10, so 0x9f & 0xc0 gives 0x80.
    EXPECT_EQ(u.Bytes()[6] & 0xf0, 0x40);
    EXPECT_EQ(u.Bytes()[8] & 0xc0, 0x80);
    EXPECT_FALSE(u.IsZero());
    EXPECT_TRUE(u.EqualsHex(u.String()));
  }
}

TEST(UIDTest, TextAndJsonForms) {
  struct Case {
    std::string text;
    std::string expected;  // String() of UIDFromString(text)
  };
  // Hex that is malformed or of odd length gives the zero UID. Short input fills from the left and
  // leaves zeros behind it, and the last text holds 21 bytes, of which the first 16 are kept.
  const Case cases[] = {
      {"zz", std::string(32, '0')},
      {"abc", std::string(32, '0')},
      {"0102", "0102" + std::string(28, '0')},
      {"DEADBEEF", "deadbeef" + std::string(24, '0')},
      {"000102030405060708090a0b0c0d0e0f1011121314", "000102030405060708090a0b0c0d0e0f"},
  };
  for (const auto& c : cases) EXPECT_EQ(UIDFromString(c.text).String(), c.expected) << c.text;

  // Starts from all ones so that untouched bytes can be told from cleared ones: Set("0102")
  // overwrites two bytes and leaves fourteen. A failed Set changes nothing.
  UID ff(UID::Bytes16{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                      0xff, 0xff, 0xff, 0xff});
  ASSERT_TRUE(ff.Set("0102"));
  EXPECT_EQ(ff.String(), "0102" + std::string(28, 'f'));
  EXPECT_FALSE(ff.Set("0g"));
  EXPECT_EQ(ff.String(), "0102" + std::string(28, 'f'));

  EXPECT_EQ(UID().MarshalJSON(), "\"" + std::string(32, '0') + "\"");
  UID u;
  u.UnmarshalJSON("\"000102030405060708090a0b0c0d0e0f\"");
  EXPECT_EQ(u.MarshalJSON(), "\"000102030405060708090a0b0c0d0e0f\"");
  // Input that yields no valid UID resets the value and does not keep the old one. The first round
  // shows this, as u still holds a non-zero UID then.
  for (const char* raw : {"null", "\"abc\"", "\"", ""}) {
    u.UnmarshalJSON(raw);
    EXPECT_TRUE(u.IsZero()) << raw;
  }
  // Text that is not hex parses to the zero UID and therefore compares equal to one.
  EXPECT_TRUE(UID().EqualsHex("not hex"));
}

}  // namespace
}  // namespace qrytide
