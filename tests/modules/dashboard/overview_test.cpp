// The overview pages as a browser gets them: the server block, the traffic
// menu, one row per rule with its Encryption and Upstream cells, the empty
// tables and the TCP page's log line.
#include <gtest/gtest.h>


#include "support/dashboard_stack.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using testing::contains;

// The table row of the page that holds the text, "" when none does.
std::string rowWith(const std::string& page, std::string_view text) {
  // Only a bare "<tr>" opens a row, so a row tag with attributes is passed over. Searching again
  // from at + 1 moves past the tag just tried, and the first row holding the text wins.
  for (auto at = page.find("<tr>"); at != std::string::npos; at = page.find("<tr>", at + 1)) {
    auto end = page.find("</tr>", at);
    // Without a closing tag end is npos, and substr then clamps the huge length, so the row runs
    // to the end of the page.
    std::string row = page.substr(at, end - at);
    if (contains(row, text)) return row;
  }
  return {};
}

HttpRule httpRule(wirlet::HttpServiceRule rule) { return std::make_shared<const wirlet::HttpServiceRule>(std::move(rule)); }

TEST(DashboardOverview, EncryptionCellTakesTheFirstThatApplies) {
  struct Case {
    bool letsEnc;
    std::string ca;
    int tls;
    const char* cell;
  };
  // Each input is tried with the lower-ranked ones set and unset. With all three given Let's
  // Encrypt wins, a CA beats a TLS port, the port alone gives "TLS Proxy", and with nothing set
  // the cell falls back to "Server TLS".
  const Case cases[] = {
      {true, "cert.pem", 8443, "Let's Encrypt"}, {true, "", 0, "Let's Encrypt"},
      {false, "cert.pem", 8443, "Custom Certificates"}, {false, "", 8443, "TLS Proxy"},
      {false, "", 0, "Server TLS"},
  };
  for (const auto& c : cases) {
    wirlet::HttpServiceRule rule{.Domain = "a.example", .TLS = c.tls, .UseLetsEnc = c.letsEnc, .CA = c.ca};
    // The function is called directly, so the apostrophe is plain here; on the rendered page the
    // same text appears as "Let&apos;s Encrypt".
    EXPECT_EQ(httpRuleEncryption(rule), c.cell) << c.cell;
  }
}

class DashboardOverviewPages : public testing::DashboardStack {};

TEST_F(DashboardOverviewPages, RowsShowEachRulesCells) {
  // Both tables are read before any rule is stored, so the same "No rules" text can be checked to
  // vanish once there are rows.
  auto empty = send("/");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "No rules for HTTP traffic"));
  EXPECT_TRUE(contains(send("/tcp").body, "No rules for port traffic"));

  onLoop([&] {
    // One rule per kind of upstream: web root, none, host with a plain and a TLS port, URL, and a
    // port lacking its host. The URL rule also sets a CA next to UseLetsEnc, so the precedence is
    // seen on the page too.
    config.Https = {
        httpRule({.Domain = "web.example", .WebRoot = "/srv/www"}),
        httpRule({.Domain = "hello.example"}),
        httpRule({.Domain = "both.example", .Destination = "10.0.0.5", .Port = 8080, .TLS = 8443}),
        httpRule({.Domain = "url.example", .UseLetsEnc = true, .CA = "c.pem", .UpstreamURL = "http://127.0.0.1:9000"}),
        httpRule({.Domain = "portless.example", .Port = 8080}),
    };
    // The second rule has only its listen port, which leaves DstPort at 0.
    config.Ports = {
        std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{.Port = 41001, .Destination = "db.lan", .DstPort = 5432}),
        std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{.Port = 41002}),
    };
    return true;
  });
  auto page = send("/").body;
  // Every text in shown must occur in the rule's row and none in absent may, which proves that a
  // rule displays its own kind of upstream and no other.
  struct Row {
    const char* domain;
    std::vector<std::string> shown, absent;
  };
  const Row rows[] = {
      {"web.example", {"Webroot:", "/srv/www", "Server TLS"}, {"Hello-World", "HTTP:", "URL:"}},
      {"hello.example", {"Upstream:</strong> Hello-World"}, {"Webroot:", "HTTP:", "TLS:</strong>", "URL:"}},
      {"both.example", {"HTTP:</strong> <span class=\"has-text-wrap\">tcp://10.0.0.5:8080", "tcp://10.0.0.5:8443", "TLS Proxy"},
       {"Hello-World", "URL:"}},
      {"url.example", {"URL:</strong> <span class=\"has-text-wrap\">http://127.0.0.1:9000", "Let&apos;s Encrypt"}, {"Hello-World"}},
      // A port without a destination host shows no address and no built-in page.
      {"portless.example", {}, {"HTTP:", "Hello-World"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.domain);
    std::string html = rowWith(page, row.domain);
    // An empty string would pass all the absent checks, so a missing row has to stop the test
    // here.
    ASSERT_FALSE(html.empty());
    EXPECT_TRUE(contains(html, std::string("href=\"/tunnel/http/update/") + row.domain + "\""));
    EXPECT_TRUE(contains(html, std::string("name=\"domain\" value=\"") + row.domain + "\""));
    for (const auto& text : row.shown) EXPECT_TRUE(contains(html, text)) << text << " in " << html;
    for (const auto& text : row.absent) EXPECT_FALSE(contains(html, text)) << text << " in " << html;
  }
  EXPECT_FALSE(contains(page, "No rules for HTTP traffic"));
  // Rules in the configuration's order.
  EXPECT_LT(page.find("web.example"), page.find("portless.example"));

  auto tcp = send("/tcp").body;
  EXPECT_TRUE(contains(rowWith(tcp, "41001"), "<td class=\"has-text-vcentered\">5432</td>"));
  EXPECT_TRUE(contains(rowWith(tcp, "db.lan"), "href=\"/tunnel/tcp/update/41001\""));
  // A destination port of 0 is rendered as an empty cell, not as "0".
  EXPECT_TRUE(contains(rowWith(tcp, "41002"), "<td class=\"has-text-vcentered\"></td>"));
}

TEST_F(DashboardOverviewPages, ServerBlockMenuAndLog) {
  // Set explicitly, since the Port Mapping link checked below depends on this flag; the end of the
  // test flips it and expects the link.
  onLoop([&] {
    config.Unmanaged = false;
    return true;
  });
  auto http = send("/").body;
  for (std::string_view text : {"Server Information:", "Hostname:", "IPv4:", "IPv6:", "Client Version: ",
                                "Create Rule", "href=\"/tunnel/http/create\"", "swift-otter.quarrytide.net"}) {
    EXPECT_TRUE(contains(http, text)) << text;
  }
  EXPECT_TRUE(contains(http, config.ServerHost));
  EXPECT_TRUE(contains(http, "<a href=\"/\" class=\"is-active\">HTTP</a>"));
  EXPECT_FALSE(contains(http, "Port Mapping"));
  // Nothing in this test starts the tunnel, so the switch must be drawn without "checked".
  EXPECT_FALSE(contains(http, "id=\"tunSwitch\" type=\"checkbox\" name=\"tunSwitch\" class=\"switch is-rounded is-success\" checked"));

  // The query string must not keep the TCP entry from being marked as the active one.
  auto tcp = send("/tcp?x=1").body;
  EXPECT_FALSE(contains(tcp, "Client Version"));
  EXPECT_TRUE(contains(tcp, "<a href=\"/tcp\" class=\"is-active\">TCP</a>"));
  EXPECT_TRUE(contains(tcp, "Allocate Port"));
  const std::string log = testing::readFile(dir.file("trace.log"));
  EXPECT_TRUE(contains(log, "tcpOverview(): /tcp")) << log;

  // The port mappings belong to a self-hosted edge server.
  onLoop([&] {
    config.Unmanaged = true;
    return true;
  });
  EXPECT_TRUE(contains(send("/").body, "<a href=\"/portmap\">Port Mapping</a>"));
}

}  // namespace
}  // namespace qrytide::dashboard
