// The health page (the statistics of the tunnel's data channels) and the log
// pages: the end of each of the three log files of the configuration's
// folder, and each file whole as a download.
#include <algorithm>
#include <charconv>

#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/download.h"
#include "modules/dashboard/health.h"
#include "modules/dashboard/log_file.h"
#include "modules/dashboard/render.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kHealthTitle = "Health";
constexpr std::string_view kMetricTime = "Jan 2, 2006 15:04";
constexpr int kDefaultLogLines = 250;
// The line counts offered on the page. Other values still work through the query, but then no
// choice is marked as selected.
constexpr int kLineChoices[] = {250, 500, 1000};

// Ties a log page's number to its title and to its file in the configuration's folder. The number
// is what the handlers pass to logPage and what picks the highlighted tab.
struct LogKind {
  int page;
  std::string_view title;
  std::string_view file;
};
constexpr LogKind kAccessLog{1, "Quarrytide - Tunnel Traffic Logs", "access.log"};
constexpr LogKind kAcmeLog{2, "Quarrytide - TLS / ACME", "acme.log"};
constexpr LogKind kDebugLog{3, "Quarrytide - Debug Logs", "trace.log"};

// The download names of the files.
const LogKind* downloadKind(std::string_view name) {
  // The query's text is only compared with these names and never becomes part of a path. An
  // unknown name gives null, which logsDownload answers with 404.
  if (name == "access") return &kAccessLog;
  if (name == "acme") return &kAcmeLog;
  if (name == "debug") return &kDebugLog;
  return nullptr;
}

// "lines": a decimal number read from the start of the text (a sign
// allowed, anything after it ignored); no number that fits, or 0 or less,
// gives the default; more than the cap gives the cap.
int logLines(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so one plus is removed first. "+500" gives 500,
  // "20x" gives 20, "-5" gives 250 and "20000" gives 10000. A number too large for int fails to
  // parse and so gives 250, not the cap.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int n = 0;
  const auto ec = std::from_chars(text.data(), text.data() + text.size(), n).ec;
  if (ec != std::errc() || n <= 0) return kDefaultLogLines;
  return std::min(n, kMaxLogLines);
}

// A channel that is still open has a zero Closed time, which shows as an empty cell instead of a
// meaningless date.
std::string metricTime(const platform::Time& t) { return t.isZero() ? std::string() : t.local().format(kMetricTime); }

struct LogTail {
  std::string output;
  std::optional<platform::Error> failed;  // reading the end, after the open
};

}  // namespace

std::vector<service::ConnMetric> healthOrder(std::vector<service::ConnMetric> metrics) {
  // The partition returns the border between live and closed channels, and each side is then
  // sorted on its own. Channels added at 3 (closed), 2 (live), 1 (closed) and 4 (live) come out as
  // 2, 4, 1, 3.
  auto closed = std::stable_partition(metrics.begin(), metrics.end(), [](const auto& m) { return m.Closed.isZero(); });
  auto byAdded = [](const auto& a, const auto& b) { return a.Added < b.Added; };
  std::stable_sort(metrics.begin(), closed, byAdded);
  std::stable_sort(closed, metrics.end(), byAdded);
  return metrics;
}

View healthView(const Page& page, platform::Time now) {
  View v = pageView(page);
  std::vector<View> rows;
  for (const auto& m : page.Metrics) {
    View row;
    row.text("MetricConnected", metricTime(m.Added));
    row.text("MetricDisconnected", metricTime(m.Closed));
    // The caller passes one time for the whole page, so all rows are measured against the same
    // moment.
    row.text("MetricDuration", m.Duration(now));
    row.flag("MetricLive", m.Closed.isZero());
    row.text("MetricBandwidth", m.Bandwidth);
    row.text("MetricLatencyMin", m.Latency.Min);
    row.text("MetricLatencyMax", m.Latency.Max);
    row.text("MetricLatencyAvg", m.Latency.Avg);
    row.number("MetricTimeouts", m.Timeouts);
    rows.push_back(std::move(row));
  }
  v.list("Metrics", std::move(rows));
  return v;
}

Task<Status> Dashboard::health(http::ResponseWriter& w, http::Request& r) {
  // Holds the dashboard alive while the page is being written, since the handler may be suspended
  // there.
  auto self = shared_from_this();
  Page page = framePage(kHealthTitle, kMenuHealth);
  // Without a tunnel the list stays empty and the page is still rendered.
  if (Tun) page.Metrics = healthOrder(Tun->GetConnectionMetrics());
  View v = healthView(page, platform::Time::now());
  v.text("Section", "Health");
  co_return co_await renderPage(w, "health", v);
}

Task<Status> Dashboard::logPage(http::ResponseWriter& w, http::Request& r, int kind) {
  auto self = shared_from_this();
  // A number that matches neither the ACME nor the debug page falls back to the access log.
  const LogKind& log = kind == kAcmeLog.page ? kAcmeLog : kind == kDebugLog.page ? kDebugLog : kAccessLog;
  Page page = framePage(log.title, kMenuLogs);
  page.LogPage = log.page;
  page.LogLines = logLines(r.url.query().get("lines"));
  std::string path = (config_ ? config_->DirPath : std::string()) + "/" + std::string(log.file);

  // Open and read on a worker; an open failure is the error page, a failed
  // read of the end an empty log.
  auto read = [path, lines = page.LogLines]() -> platform::Result<LogTail> {
    // A failed open leaves the job here as an error result, which the caller turns into the error
    // page.
    QRY_TRY(LogFile file, LogFile::open(path));
    LogTail tail;
    auto got = getLastLinesFromFile(&file, lines);
    if (!got) {
      // The read failure travels inside a successful result, so that the caller can tell it from a
      // failed open: it is logged and the page appears with no output.
      tail.failed = got.error();
    } else {
      for (const auto& line : *got) tail.output += line;
    }
    return tail;
  };
  auto tail = co_await platform::offload(std::move(read));
  if (!tail) co_return co_await serveErrorEx(w, 500, tail.error().message());
  if (tail->failed) trace::Error(tail->failed->message());
  page.LogOutput = std::move(tail->output);

  View v = pageView(page);
  v.text("Section", "Logs");
  v.flag("LogTunnel", log.page == kAccessLog.page);
  v.flag("LogACME", log.page == kAcmeLog.page);
  v.flag("LogDebug", log.page == kDebugLog.page);
  v.text("LogPageString", page.LogPageString());
  v.text("LogOutput", page.LogOutput);
  std::vector<View> choices;
  for (int n : kLineChoices) {
    View c;
    c.number("LineCount", n);
    // Compares with the count after logLines has corrected it: "lines=0" marks 250, while
    // "lines=300" marks nothing.
    c.flag("LineSelected", n == page.LogLines);
    choices.push_back(std::move(c));
  }
  v.list("LineChoices", std::move(choices));
  co_return co_await renderPage(w, "logs", v);
}

// The three handlers only choose the page number; logPage itself keeps the dashboard alive while
// it runs.
Task<Status> Dashboard::logs(http::ResponseWriter& w, http::Request& r) { return logPage(w, r, kAccessLog.page); }
Task<Status> Dashboard::acmeLogs(http::ResponseWriter& w, http::Request& r) { return logPage(w, r, kAcmeLog.page); }
Task<Status> Dashboard::debugLogs(http::ResponseWriter& w, http::Request& r) { return logPage(w, r, kDebugLog.page); }

Task<Status> Dashboard::logsDownload(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  const LogKind* log = downloadKind(r.url.query().get("log"));
  if (!log) {
    w.writeHeader(404);
    co_return platform::ok();
  }
  std::string path = (config_ ? config_->DirPath : std::string()) + "/" + std::string(log->file);
  // The visitor gets the name the file has on disk, not the one in the query: "log=debug"
  // downloads as trace.log.
  co_return co_await sendAttachment(w, std::move(path), log->file);
}

}  // namespace qrytide::dashboard
