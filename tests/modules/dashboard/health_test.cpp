// The health page's channel table and the log pages: the end of a log file
// as the backward search finds it, the "lines" rule, the three pages and the
// downloads with their failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "modules/dashboard/health.h"
#include "modules/dashboard/log_file.h"
#include "modules/dashboard/templates.h"
#include "support/dashboard_stack.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using testing::TempDir;

using testing::contains;

// "line 00001\n" ... : n numbered lines, each given `width` bytes with its break.
std::string numberedLines(int from, int to, std::size_t width = 11) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    std::string line = fmt::format("line {:05}", i);
    line.resize(width - 1, '.');
    out += line + "\n";
  }
  return out;
}

TEST(DashboardLogFile, LastCompleteLinesOfTheFile) {
  struct Case {
    const char* name;
    std::string content;
    int n;
    std::string expected;
  };
  const std::string hundred = numberedLines(1, 100);
  // Lines longer than a block of the backward search, and a line break on
  // a block's edge.
  const std::string wide = numberedLines(1, 9, 3000);
  // Two lines of exactly one block each, their breaks included. Read from the end, the first block
  // starts right after the first line's break, so that break is the last byte of the block before.
  const std::string edge = std::string(kBackwardBlock - 1, 'a') + "\n" + std::string(kBackwardBlock - 1, 'b') + "\n";
  const Case cases[] = {
      {"fewer lines than asked", hundred, 250, hundred},
      {"the last ten", hundred, 10, numberedLines(91, 100)},
      {"exactly as many", hundred, 100, hundred},
      {"a final piece without a break", hundred + "half a li", 2, numberedLines(99, 100)},
      {"only a piece", "no break yet", 5, ""},
      {"empty", "", 250, ""},
      {"empty lines count", "a\n\n\nb\n", 3, "\n\nb\n"},
      {"long lines", wide, 3, numberedLines(7, 9, 3000)},
      {"a break on a block's edge", edge, 1, std::string(kBackwardBlock - 1, 'b') + "\n"},
      {"none asked", hundred, 0, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, each overwriting the content of the one before, so the file is
    // opened anew after the write.
    testing::writeFile(dir.file("log"), c.content);
    auto file = LogFile::open(dir.file("log"));
    ASSERT_TRUE(file) << file.error().message();
    auto lines = getLastLinesFromFile(&*file, c.n);
    ASSERT_TRUE(lines) << lines.error().message();
    std::string joined;
    for (const auto& l : *lines) {
      // Each line keeps its own break. The joined text alone would not show where one line ends
      // and the next begins.
      EXPECT_TRUE(l.ends_with("\n")) << l;
      joined += l;
    }
    EXPECT_EQ(joined, c.expected);
  }

  // A null file is answered with an error, not read from.
  auto none = getLastLinesFromFile(nullptr, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid (nil) file argument");
  auto missing = LogFile::open(dir.file("missing.log"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing.log") + ": no such file or directory");
}

// Latency and timeouts are the same for every channel. The bandwidth text serves as the label by
// which the test recognises a channel, in the ordered list and in the table.
service::ConnMetric metric(platform::Time added, platform::Time closed, std::string bandwidth) {
  service::ConnMetric m;
  m.Added = added;
  m.Closed = closed;
  m.Bandwidth = std::move(bandwidth);
  m.Latency = {.Min = "1ms", .Max = "9ms", .Avg = "4ms"};
  m.Timeouts = 3;
  return m;
}

TEST(DashboardHealth, LiveChannelsFirstEachByTheTimeItWasAdded) {
  const char* saved = std::getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the text that getenv points to.
  // From then on the pointer only tells whether the variable was set at all.
  const std::string restore = saved ? saved : "";
  // The table's times depend on the local zone. With it fixed to UTC the expected cells hold on
  // any machine; tzset makes the change take effect.
  setenv("TZ", "UTC0", 1);
  tzset();
  // Day, hour and minute in March 2024, so at(7, 9, 5) is the "Mar 7, 2024 09:05" of the table.
  auto at = [](int day, int hour, int min) { return platform::Time::date(2024, 3, day, hour, min, 0, 0); };
  // A closed channel added before every live one, live ones out of order.
  std::vector<service::ConnMetric> metrics = {
      metric(at(7, 9, 5), at(7, 10, 0), "closed-early"),
      metric(at(8, 12, 30), {}, "live-late"),
      metric(at(8, 11, 0), {}, "live-early"),
      metric(at(9, 0, 0), at(9, 1, 0), "closed-late"),
  };
  auto ordered = healthOrder(metrics);
  std::vector<std::string> order;
  for (const auto& m : ordered) order.push_back(m.Bandwidth);
  // The live channels come by their start, 11:00 before 12:30, and the closed ones follow in the
  // same way. Sorting by start alone would put closed-early first.
  EXPECT_EQ(order, (std::vector<std::string>{"live-early", "live-late", "closed-early", "closed-late"}));

  Page page;
  page.Metrics = ordered;
  auto set = defaultTemplates();
  ASSERT_TRUE(set);
  // The time handed in is the "now" of the page. A live channel's duration runs up to it, from
  // 11:00 to 13:00 for live-early, or 2h0m0s; a closed one's ends when it closed, from 09:05 to
  // 10:00, or 55m0s.
  auto html = (*set)->render("health", healthView(page, at(8, 13, 0)));
  ASSERT_TRUE(html) << html.error().message();
  // Finds the bandwidth cell, goes back to the start of its row and cuts at the row's end, so a
  // cell of another channel can't satisfy the checks.
  auto row = [&](std::string_view bandwidth) {
    auto at = html->find(std::string("<td>") + std::string(bandwidth) + "</td>");
    auto begin = html->rfind("<tr>", at);
    return html->substr(begin, html->find("</tr>", at) - begin);
  };
  EXPECT_LT(html->find("live-late"), html->find("closed-early"));
  const std::string closed = row("closed-early");
  for (std::string_view cell : {"<td>Mar 7, 2024 09:05</td>", "<td>Mar 7, 2024 10:00</td>", "<td>55m0s</td>",
                                "fa-minus", "Min: 1ms<br>Max: 9ms<br>Avg: 4ms", "<td>3</td>"}) {
    EXPECT_TRUE(contains(closed, cell)) << cell << " in " << closed;
  }
  const std::string live = row("live-early");
  // The empty cell is the closing time, which a live channel does not have yet.
  for (std::string_view cell : {"<td>Mar 8, 2024 11:00</td>", "<td></td>", "<td>2h0m0s</td>", "fa-heartbeat"}) {
    EXPECT_TRUE(contains(live, cell)) << cell << " in " << live;
  }
  // A variable that was not set before is removed again, since setting it to an empty text would
  // not be the same state.
  if (saved) setenv("TZ", restore.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Adds to the shared dashboard fixture the means to cut the log text out of a page, still escaped
// as it was sent.
class DashboardLogPages : public testing::DashboardStack {
 protected:
  // The text of the page's log block.
  static std::string logBlock(const std::string& page) {
    const std::string open = "<pre class=\"stored-text\" id=\"logOutput\">";
    auto at = page.find(open);
    // A page without the block gives a text of its own, so it can't be mistaken for one that shows
    // an empty log.
    if (at == std::string::npos) return "no log block";
    at += open.size();
    return page.substr(at, page.find("</pre>", at) - at);
  }
  static std::size_t lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }
};

TEST_F(DashboardLogPages, HealthWithoutChannelsShowsAnEmptyTable) {
  auto r = send("/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "<th># of Timeouts</th>"));
  EXPECT_TRUE(contains(r.body, "Diagnostic metrics for data connections are below."));
  EXPECT_TRUE(contains(r.body, "<a href=\"/health\" class=\"is-active\">"));
  EXPECT_TRUE(contains(r.body, "<strong>Tunnel</strong><span class=\"m-l-xs m-r-xs\">/</span><span>Health</span>"));
  // The table's head has a row too, so the search for rows is limited to the body.
  auto body = r.body.substr(r.body.find("<tbody>"));
  EXPECT_FALSE(contains(body.substr(0, body.find("</tbody>")), "<tr>"));
}

TEST_F(DashboardLogPages, LinesAskedForAndTheirBounds) {
  // The file needs at least kMaxLogLines complete lines, or the request for 20000 would show the
  // file's length instead of the limit. The piece at the end has no break and must not appear.
  testing::writeFile(dir.file("access.log"), numberedLines(1, 12000) + "a line still being writ");
  struct Case {
    const char* query;
    int shown;
    const char* selected;  // the selector's chosen option, "" for none
  };
  // Zero, negative numbers and text without leading digits fall back to 250, while "12abc" counts
  // as 12. A number that is not one of the selector's options leaves none of them chosen.
  const Case cases[] = {
      {"", 250, "250"},      {"?lines=10", 10, ""},      {"?lines=0", 250, "250"},
      {"?lines=-5", 250, "250"}, {"?lines=abc", 250, "250"}, {"?lines=500", 500, "500"},
      {"?lines=12abc", 12, ""},  {"?lines=20000", kMaxLogLines, ""},
      // No number that fits: as if none was given.
      {"?lines=99999999999999999999", 250, "250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = send(std::string("/logs") + c.query);
    ASSERT_EQ(r.status, 200);
    const std::string log = logBlock(r.body);
    EXPECT_EQ(lineCount(log), static_cast<std::size_t>(c.shown));
    EXPECT_TRUE(log.ends_with("line 12000\n")) << log.substr(log.size() > 40 ? log.size() - 40 : 0);
    EXPECT_FALSE(contains(log, "still being")) << "a piece without its line break was shown";
    for (const char* option : {"250", "500", "1000"}) {
      // All three options are compared each time, so a second one marked as selected fails as
      // well.
      const bool chosen = std::string_view(option) == c.selected;
      EXPECT_EQ(contains(r.body, fmt::format("<option value=\"{0}\" selected>{0}</option>", option)), chosen) << option;
    }
  }
}

TEST_F(DashboardLogPages, EachPageItsFileMenuAndDownload) {
  testing::writeFile(dir.file("access.log"), "visitor <b>came</b>\n");
  testing::writeFile(dir.file("acme.log"), "");
  struct Case {
    const char* path;
    const char* title;
    const char* active;
    const char* download;
  };
  const Case cases[] = {
      {"/logs", "Quarrytide - Tunnel Traffic Logs", "<a href=\"/logs\" class=\"is-active\">Tunnel</a>", "access"},
      {"/logs/acme", "Quarrytide - TLS / ACME", "<a href=\"/logs/acme\" class=\"is-active\">TLS / ACME</a>", "acme"},
      {"/logs/debug", "Quarrytide - Debug Logs", "<a href=\"/logs/debug\" class=\"is-active\">Debug</a>", "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, fmt::format("<title>{}</title>", c.title)));
    EXPECT_TRUE(contains(r.body, c.active));
    EXPECT_TRUE(contains(r.body, "<span class=\"m-l-xs m-r-xs\">/</span><span>Logs</span>"));
    EXPECT_TRUE(contains(r.body, fmt::format("href=\"/logs/download?log={}\"", c.download)));
    // The tab on /logs has the same address and class; the icon right after it marks the side
    // menu's entry, which stays highlighted on all three pages.
    EXPECT_TRUE(contains(r.body, "<a href=\"/logs\" class=\"is-active\"><span class=\"icon\">")) << "side menu";
  }
  EXPECT_EQ(logBlock(send("/logs").body), "visitor &lt;b&gt;came&lt;/b&gt;\n");
  EXPECT_EQ(logBlock(send("/logs/acme").body), "");

  // Downloads: the file whole under its own name.
  auto access = send("/logs/download?log=access");
  ASSERT_EQ(access.status, 200);
  EXPECT_EQ(access.body, "visitor <b>came</b>\n");
  EXPECT_EQ(access.header.get("Content-Disposition"), "attachment; filename=access.log;");
  auto debug = send("/logs/download?log=debug");
  ASSERT_EQ(debug.status, 200);
  // The debug log is asked for as "debug" but lies in trace.log, and the download carries the
  // file's name.
  EXPECT_EQ(debug.header.get("Content-Disposition"), "attachment; filename=trace.log;");
  // The running program may add to this log after the download, so the body has to be the start of
  // the file, not equal to it.
  EXPECT_TRUE(testing::readFile(dir.file("trace.log")).starts_with(debug.body));
  EXPECT_FALSE(debug.body.empty());
  // The query takes the name of a log, not of a file: "trace" is refused although trace.log
  // exists, and so is a path. The answer has no body and no download header.
  for (const char* query : {"?log=trace", "?log=", "", "?log=../config.json"}) {
    auto r = send(std::string("/logs/download") + query);
    EXPECT_EQ(r.status, 404) << query;
    EXPECT_EQ(r.body, "") << query;
    EXPECT_FALSE(r.header.has("Content-Disposition")) << query;
  }

  // A file that is not there: the error page, as a page.
  std::filesystem::remove(dir.file("acme.log"));
  // The download must notice the missing file before it sends its headers: the answer is an error
  // page with status 500, and an attachment header would make the browser save that page as the
  // log.
  for (const char* path : {"/logs/acme", "/logs/download?log=acme"}) {
    SCOPED_TRACE(path);
    auto r = send(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(contains(r.body, "Something went wrong..."));
    EXPECT_TRUE(contains(r.body, "open " + dir.file("acme.log") + ": no such file or directory"));
    EXPECT_FALSE(r.header.has("Content-Disposition"));
  }
}

}  // namespace
}  // namespace qrytide::dashboard
