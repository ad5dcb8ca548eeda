/*
 * Pins the text of the console tables, from a single cell up to a whole printed table. The first
 * test builds one record per case through a factory and compares its headers, column count and
 * cells; the second checks the date and uptime formatters on their own. The last two print a
 * filled table or a session and compare what a CapturedOutput collected, so the capture has to be
 * open before the printing call. The tests share the header list and the rule builders, but no
 * mutable state.
 */
#include "commands/table.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/output.h"

namespace qrytide::commands {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using wirlet::HttpServiceRule;

// Each HTTP case starts from the same plain rule, and edit changes just the fields the case is
// about. The rule stays mutable until edit returns, then moves into a shared pointer to const, so
// a record cannot alter it afterwards.
HttpRule http(std::function<void(HttpServiceRule&)> edit) {
  HttpServiceRule r;
  r.Domain = "app.example.com";
  r.Destination = "127.0.0.1";
  r.Port = 8080;
  edit(r);
  return std::make_shared<const HttpServiceRule>(std::move(r));
}

// Expected cells of the HTTP cases follow this order: the fourth is the TLS port and the last is
// the site root, which reads "--" while WebRoot is unset.
const std::vector<std::string> kHttpHeaders = {"Domain", "Destination", "HTTP", "TLS", "Secure", "Protect", "Site Root"};

// make is a factory rather than a finished record, so construction runs inside the loop under the
// case's trace. It also keeps the table buildable: elements of an initializer list are copied,
// which a unique_ptr member would forbid.
struct CellCase {
  const char* name;
  std::function<std::unique_ptr<Record>()> make;
  std::vector<std::string> headers;
  std::vector<std::string> cells;
};

TEST(ConsoleTable, RecordKindsHeadersAndCells) {
  wirlet::TunSession session;
  session.Host = "edge-7.example.net";
  // The one-hour offset must not shift the text: the expected cell reads 09:05, the wall clock of
  // the time's own zone.
  session.Established = Time::date(2025, 3, 7, 9, 5, 30, 0, 3600, "CET");
  // 150 / 60 gives the expected "2.5 mins".
  session.Uptime = 150s;
  session.Client = {"v1.1.9", "linux", "mipsle", false};

  // In the first two cases the Secure flag, not the port value, decides the TLS cell: 8443 without
  // Secure gives "--", while Secure with no TLS port gives "0".
  const std::vector<CellCase> cases = {
      {"http: not secure hides the TLS port",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.TLS = 8443; })); },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "--", "false", "", "--"}},
      {"http: secure without TLS port",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.Secure = true; r.WebRoot = "/srv/www"; })); },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "0", "true", "", "/srv/www"}},
      {"http: redirect URL wins over upstream and destination",
       [] {
         // Destination is still set by the builder, so three targets compete here. Together with
         // the next case this fixes the order: redirect, then upstream, then destination.
         return std::make_unique<httpRecord>(http([](auto& r) {
           r.RedirectURL = "https://other.example.com/";
           r.UpstreamURL = "http://10.0.0.2:9000";
         }));
       },
       kHttpHeaders,
       {"app.example.com", "https://other.example.com/", "8080", "--", "false", "", "--"}},
      {"http: upstream URL wins over destination",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.UpstreamURL = "http://10.0.0.2:9000"; })); },
       kHttpHeaders,
       {"app.example.com", "http://10.0.0.2:9000", "8080", "--", "false", "", "--"}},
      {"http: no destination at all, no port",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.Destination.clear(); r.Port = 0; })); },
       kHttpHeaders,
       {"app.example.com", "", "0", "--", "false", "", "--"}},
      {"http: basic auth, password and two-factor",
       [] {
         // The two spaces before "+ 2FA" are intended: "Basic-Auth / Password " ends in a space
         // and " + 2FA" begins with one. The next case shows the trailing space left over when
         // two-factor is off.
         return std::make_unique<httpRecord>(http([](auto& r) {
           r.BasicHTTPAuth = "u:p";
           r.Password = "pw";
           r.Requires2FA = true;
         }));
       },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "--", "false", "Basic-Auth / Password  + 2FA", "--"}},
      {"http: basic auth and password",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.BasicHTTPAuth = "u:p"; r.Password = "pw"; })); },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "--", "false", "Basic-Auth / Password ", "--"}},
      {"http: password and two-factor",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.Password = "pw"; r.Requires2FA = true; })); },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "--", "false", "Password + 2FA", "--"}},
      {"http: two-factor without a password adds nothing",
       [] { return std::make_unique<httpRecord>(http([](auto& r) { r.BasicHTTPAuth = "u:p"; r.Requires2FA = true; })); },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "--", "false", "Basic-Auth", "--"}},
      {"http: OpenID Connect wins over the rest",
       [] {
         // A default-constructed OIDC value is enough to select this text; the other three
         // settings are filled in to show that they are then left out of the cell.
         return std::make_unique<httpRecord>(http([](auto& r) {
           r.BasicHTTPAuth = "u:p";
           r.Password = "pw";
           r.Requires2FA = true;
           r.OIDC = wirlet::OpenIDConnect{};
         }));
       },
       kHttpHeaders,
       {"app.example.com", "127.0.0.1", "8080", "--", "false", "OpenID Connect", "--"}},
      {"http inactive",
       [] { return std::make_unique<httpInactiveRecord>(http([](auto&) {}), "domain not verified"); },
       {"Domain", "Message"},
       {"app.example.com", "domain not verified"}},
      {"http firewall",
       [] { return std::make_unique<httpFirewall>("app.example.com", wirlet::FwRule{2, "drop", "10.0.0.0/8"}); },
       {"Sequence", "Domain", "Action", "Network"},
       {"2", "app.example.com", "drop", "10.0.0.0/8"}},
      {"certificate never set expires at the zero time",
       [] { return std::make_unique<certLE>("app.example.com", "--"); },
       {"Certificate Domain", "Status", "Expiration"},
       {"app.example.com", "--", "Jan 1 00:00 0001"}},
      {"certificate",
       [] { return std::make_unique<certLE>("app.example.com", "Valid", Time::date(2026, 11, 30, 17, 4, 0, 0)); },
       {"Certificate Domain", "Status", "Expiration"},
       {"app.example.com", "Valid", "Nov 30 17:04 2026"}},
      {"policy for a port has no host",
       [] { return std::make_unique<policyRule>("allow", "", 22); },
       {"Action", "Destination Host", "Destination Port"},
       {"allow", "--", "22"}},
      {"policy for a host has no port",
       [] { return std::make_unique<policyRule>("block", "db.internal", 0); },
       {"Action", "Destination Host", "Destination Port"},
       {"block", "db.internal", "--"}},
      {"session",
       [&] { return std::make_unique<tunSession>(session); },
       {"Host", "Established", "Uptime", "Client Version", "Operating System", "Arch"},
       {"edge-7.example.net", "Mar 7 09:05 2025", "2.5 mins", "v1.1.9", "linux", "mipsle"}},
      {"tcp without destination",
       [] { return std::make_unique<tcpRecord>(std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{30022})); },
       {"Port", "Destination", "Dest Port"},
       {"30022", "--", "0"}},
      {"tcp",
       [] {
         return std::make_unique<tcpRecord>(
             std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{30022, "10.0.0.9", 22}));
       },
       {"Port", "Destination", "Dest Port"},
       {"30022", "10.0.0.9", "22"}},
      {"tcp firewall",
       [] { return std::make_unique<tcpFirewall>(30022, wirlet::FwRule{1, "allow", "192.168.0.0/16"}); },
       {"Sequence", "Port", "Action", "Network"},
       {"1", "30022", "allow", "192.168.0.0/16"}},
      {"tcp inactive",
       [] {
         return std::make_unique<tcpInactiveRecord>(
             std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{30023}), "port taken");
       },
       {"Port", "Message"},
       {"30023", "port taken"}},
      {"port mapping without transport or host",
       [] {
         // Unset fields differ by column: an empty Transport stays an empty cell, while an empty
         // Destination becomes "--".
         wirlet::PortMapRule m;
         m.ListenPort = 2222;
         m.DstPort = 22;
         return std::make_unique<portMapRecord>(std::make_shared<const wirlet::PortMapRule>(m));
       },
       {"Local Port", "Transport", "Host", "Destination Port"},
       {"2222", "", "--", "22"}},
      {"port mapping",
       [] {
         wirlet::PortMapRule m;
         m.ListenPort = 2222;
         m.DstPort = 22;
         m.Destination = "box.lan";
         m.Transport = "tcp";
         return std::make_unique<portMapRecord>(std::make_shared<const wirlet::PortMapRule>(m));
       },
       {"Local Port", "Transport", "Host", "Destination Port"},
       {"2222", "tcp", "box.lan", "22"}},
      {"endpoint",
       [] { return std::make_unique<endpoint>("Dashboard", "https://127.0.0.1:4100", "Web user interface"); },
       {"Name", "URL", "Description"},
       {"Dashboard", "https://127.0.0.1:4100", "Web user interface"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is used through the Record interface from here on, so one loop serves every kind.
    auto r = c.make();
    EXPECT_EQ(r->Headers(), c.headers);
    // The column count is compared separately because NumColumns is a method of its own and could
    // drift from Headers when a column is added.
    EXPECT_EQ(r->NumColumns(), static_cast<int>(c.headers.size()));
    EXPECT_EQ(r->RowData(), c.cells);
  }
}

// Dates are cut to the minute, not rounded: 09:05:59.999999999 still reads 09:05. Days carry no
// leading zero, while years are padded to four digits, as in "0999".
TEST(ConsoleTable, DateAndUptimeTexts) {
  struct DateCase {
    Time t;
    const char* text;
  };
  // The row moved to another zone adds 5 h 30 min to 07:30 UTC and so reads 13:00.
  const DateCase dates[] = {
      {Time(), "Jan 1 00:00 0001"},
      {Time::date(2025, 3, 7, 9, 5, 59, 999999999), "Mar 7 09:05 2025"},
      // Shown in its own zone: in UTC this is already the next year.
      {Time::date(2024, 12, 31, 23, 30, 0, 0, -8 * 3600, "PST"), "Dec 31 23:30 2024"},
      {Time::date(2025, 1, 1, 7, 30, 0, 0).in(5 * 3600 + 1800), "Jan 1 13:00 2025"},
      {Time::date(999, 10, 12, 0, 0, 0, 0), "Oct 12 00:00 0999"},
  };
  for (const auto& c : dates) EXPECT_EQ(dateText(c.t), c.text) << c.text;

  struct UptimeCase {
    platform::Duration d;
    const char* text;
  };
  // The unit is chosen from the unrounded duration and the number is rounded afterwards. So 3599s
  // stays in minutes, and 3599 / 60 = 59.98 prints as "60.0 mins"; likewise 86399s prints as "24.0
  // hours". Below a minute fractions are dropped, so 59999ms gives 59.
  const UptimeCase uptimes[] = {
      {0s, "0 secs"},          {59s, "59 secs"},           {59999ms, "59 secs"},
      {60s, "1.0 mins"},       {150s, "2.5 mins"},         {3599s, "60.0 mins"},
      {3600s, "1.0 hours"},    {5400s, "1.5 hours"},       {86399s, "24.0 hours"},
      {86400s, "1.0 days"},    {36h, "1.5 days"},          {240h + 1s, "10.0 days"},
  };
  for (const auto& c : uptimes) EXPECT_EQ(uptimeText(c.d), c.text) << c.text;
}

// A rule with a port and nothing else is enough for the layout cases, since an inactive record
// shows just the port and its message.
PortRule port(int p) {
  return std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{p});
}

// A column is as wide as its longest header or cell, plus one space before the text and three
// after it. For 8080 and "no capacity" that is 4 + 4 and 11 + 4, and with the bar between them the
// border needs 8 + 15 + 1 = 24 dashes.
TEST(ConsoleTable, PrintsBorderedTableAsOneMessage) {
  struct LayoutCase {
    const char* name;
    std::function<void(TableRecords&)> fill;
    std::string text;
  };
  const std::vector<LayoutCase> cases = {
      {"empty list prints nothing", [](TableRecords&) {}, ""},
      {"port 8080 and an 11-character message",
       [](TableRecords& t) { t.emplace<tcpInactiveRecord>(port(8080), "no capacity"); },
       "+------------------------+\n"
       "| Port   | Message       |\n"
       "+------------------------+\n"
       "| 8080   | no capacity   |\n"
       "+------------------------+\n"},
      {"a longer cell widens its column in every line",
       [](TableRecords& t) {
         // The short row comes first on purpose: its line and the header above it already have the
         // width set by the second row, so widths must be known before the first line is written.
         t.emplace<tcpInactiveRecord>(port(1), "ok");
         t.emplace<tcpInactiveRecord>(port(123456), "denied by policy");
       },
       "+-------------------------------+\n"
       "| Port     | Message            |\n"
       "+-------------------------------+\n"
       "| 1        | ok                 |\n"
       "+-------------------------------+\n"
       "| 123456   | denied by policy   |\n"
       "+-------------------------------+\n"},
      {"widths count bytes, not characters",
       [](TableRecords& t) { t.emplace<tcpInactiveRecord>(port(80), "d\xc3\xa9j\xc3\xa0 vu"); },
       "+----------------------+\n"
       "| Port   | Message     |\n"
       "+----------------------+\n"
       "| 80     | d\xc3\xa9j\xc3\xa0 vu   |\n"
       "+----------------------+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRecords t;
    c.fill(t);
    // Opened after the table is filled and before Print, so it collects the output of Print alone.
    platform::CapturedOutput out;
    t.Print();
    EXPECT_EQ(out.text(), c.text);
    // A table has to go out as one message, not line by line, and an empty one must send no
    // message at all, not even an empty one.
    EXPECT_EQ(out.messages().size(), c.text.empty() ? 0u : 1u);
  }
}

TEST(ConsoleTable, PrintTunSession) {
  {
    // The inner scope closes this capture before the second one is opened below.
    platform::CapturedOutput out;
    printTunSession(std::nullopt);
    EXPECT_TRUE(out.messages().empty());
  }
  wirlet::TunSession s;
  // Established is left unset, which is why the expected row shows the zero time.
  s.Host = "edge";
  s.Uptime = 42s;
  s.Client = {"v1", "linux", "amd64", false};
  platform::CapturedOutput out;
  printTunSession(s);
  // Unlike a plain table, the session table is followed by a blank line.
  EXPECT_EQ(out.text(),
            "+-------------------------------------------------------------------------------------------+\n"
            "| Host   | Established        | Uptime    | Client Version   | Operating System   | Arch    |\n"
            "+-------------------------------------------------------------------------------------------+\n"
            "| edge   | Jan 1 00:00 0001   | 42 secs   | v1               | linux              | amd64   |\n"
            "+-------------------------------------------------------------------------------------------+\n"
            "\n");
}

}  // namespace
}  // namespace qrytide::commands
