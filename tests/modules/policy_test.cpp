/*
 * Checks a policy's allow and block lists for hosts and ports through its accept calls, its JSON
 * form, and the host and port taken from a URL. Entries reach a list in two ways: Allow and Block
 * normalize and deduplicate them, while direct assignment and JSON decoding keep the text as
 * given. The accept calls normalize the host they are asked about but not the stored entries, and
 * that difference decides several of the results below.
 */
#include "modules/policy/policy.h"

#include <gtest/gtest.h>

namespace qrytide::policy {
namespace {

TEST(PolicyTest, AcceptTable) {
  Policy empty;
  Policy hosts;
  hosts.Destinations.Allowed = {"db.local"};
  Policy ports;
  ports.Ports.Blocked = {22};
  ports.Ports.Allowed = {22, 80};
  Policy handWritten;
  // Assigned directly, so neither entry is normalized. A query for "bad.host" is compared with the
  // stored "Bad.Host", finds no match and passes.
  handWritten.Destinations.Blocked = {"Bad.Host", " spaced.host "};
  Policy both;
  // Both calls store "x.local", so the host is in both lists and the block decides.
  both.Destinations.Allow("x.local");
  both.Destinations.Block("X.local");
  Policy unicode;
  unicode.Destinations.Block("\u00dcn\u00efcode.test");

  struct Case {
    const char* name;
    const Policy& policy;
    std::string host;
    int port;
    bool hostOk, portOk;
  };
  const Case cases[] = {
      {"empty accepts all", empty, "anything.example", 8080, true, true},
      {"allowed host", hosts, "db.local", 1, true, true},
      {"allowed host, case and space", hosts, "DB.Local ", 1, true, true},
      {"other host", hosts, "web.local", 1, false, true},
      {"empty host", hosts, "", 1, true, true},
      {"blocked wins over allowed", ports, "", 22, true, false},
      {"allowed port", ports, "", 80, true, true},
      {"port not allowed", ports, "", 443, true, false},
      {"port 0 always passes", ports, "", 0, true, true},
      {"hand-written entries compare as stored", handWritten, "bad.host", 1, true, true},
      {"hand-written entries never match trimmed", handWritten, "spaced.host", 1, true, true},
      {"allowed and blocked", both, "x.local", 1, false, true},
      // Case and white space are Unicode's.
      {"blocked, Unicode upper case", unicode, "\u00dcN\u00cfCODE.test", 1, false, true},
      {"allowed host, no-break space", hosts, "\u00a0db.local\u3000", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy.AcceptHost(c.host), c.hostOk);
    EXPECT_EQ(c.policy.AcceptPort(c.port), c.portOk);
    EXPECT_EQ(c.policy.Accept(c.host, c.port), c.hostOk && c.portOk);
  }
}

TEST(PolicyTest, AddingEntries) {
  Policy p;
  p.Destinations.Allow("  Web.Local\t");
  p.Destinations.Allow("web.local");
  p.Destinations.Allow("API.local");
  p.Destinations.Block("web.local");
  // Trimming and lower-casing make the first two calls the same entry, which is stored once, in
  // order of first insertion. Blocking web.local leaves it in Allowed; AcceptHost settles the
  // conflict when asked.
  EXPECT_EQ(p.Destinations.Allowed, (std::vector<std::string>{"web.local", "api.local"}));
  EXPECT_EQ(p.Destinations.Blocked, (std::vector<std::string>{"web.local"}));
  p.Ports.Allow(80);
  p.Ports.Allow(443);
  p.Ports.Allow(80);
  p.Ports.Block(22);
  p.Ports.Block(22);
  EXPECT_EQ(p.Ports.Allowed, (std::vector<int>{80, 443}));
  EXPECT_EQ(p.Ports.Blocked, (std::vector<int>{22}));
  EXPECT_FALSE(p.AcceptHost("web.local"));
  EXPECT_TRUE(p.AcceptHost("api.local"));
}

TEST(PolicyTest, FileForm) {
  namespace json = platform::json;
  Policy p;
  // Empty lists are left out while their enclosing objects stay. encode ends with a newline and
  // encodeIndent does not.
  EXPECT_EQ(json::encode(p), "{\"ports\":{},\"destinations\":{}}\n");
  EXPECT_EQ(json::encodeIndent(p), "{\n\t\"ports\": {},\n\t\"destinations\": {}\n}");
  p.Ports.Allow(80);
  p.Destinations.Block("Bad.Host");
  EXPECT_EQ(json::encode(p),
            "{\"ports\":{\"allowed\":[80]},\"destinations\":{\"blocked\":[\"bad.host\"]}}\n");

  Policy read;
  ASSERT_TRUE(json::decode(
      R"({"Ports": {"blocked": [22, 23]}, "destinations": {"allowed": ["db.local"], "blocked": ["Bad.Host"]}})",
      read));
  EXPECT_EQ(read.Ports.Blocked, (std::vector<int>{22, 23}));
  EXPECT_FALSE(read.AcceptPort(23));
  EXPECT_TRUE(read.AcceptHost("db.local"));
  EXPECT_FALSE(read.AcceptHost("bad.host"));  // not allowed, though the hand-written block never matches
  // A string in a list of ints fails the decode instead of being converted.
  EXPECT_FALSE(json::decode(R"({"ports": {"allowed": ["80"]}})", read));
}

TEST(PolicyTest, UpstreamDestinationOfAURL) {
  struct Case {
    std::string url, host;
    int port;  // -1: the URL does not parse
  };
  // The ftp row has no default port and yields 0, which AcceptPort lets through. A port too large
  // for int is capped: 99999999999 becomes 2147483647.
  const Case cases[] = {
      {"https://Web.example/path", "web.example", 443},
      {"HTTP://web.example", "web.example", 80},
      {"http://web.example:8080/x", "web.example", 8080},
      {"http://web.example:/x", "web.example", 80},
      {"https://[::1]", "::1", 443},
      {"http://[::1]:81", "::1", 81},
      {"ftp://files.example", "files.example", 0},
      {"http://web.example:99999999999", "web.example", 2147483647},
      {"http://web.example:abc", "", -1},
      {"://nothing", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = upstreamDestination(c.url);
    if (c.port < 0) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // d->host is normalized first, so the table does not pin down its case: "Web.example" is
    // expected as "web.example".
    EXPECT_EQ(normalizeHost(d->host), c.host);
    EXPECT_EQ(d->port, c.port);
  }
}

}  // namespace
}  // namespace qrytide::policy
