/*
 * Lays out bordered text tables and supplies the headers and cells of each record kind. String
 * reads every record twice, once to size the columns and once to write the rows, so RowData has to
 * give the same cells both times. The first record settles the headers and the column count, which
 * is why the sizing and header steps may run only after the check for an empty list. Rows that do
 * not fit that count are padded with blank cells or cut.
 */
#include "commands/table.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/output.h"

namespace qrytide::commands {

namespace {

// The pattern is a sample moment: 7 March 2025 at 09:05 comes out as "Mar 7 09:05 2025", the day
// without a leading zero.
constexpr std::string_view kDateLayout = "Jan 2 15:04 2006";
constexpr std::string_view kNone = "--";

std::string orNone(const std::string& s) { return s.empty() ? std::string(kNone) : s; }

// "Basic-Auth", "Password", "Basic-Auth / Password  + 2FA", ...; OpenID
// Connect replaces the rest.
std::string protectText(const wirlet::HttpServiceRule& r) {
  // A rule with no protection at all gives an empty cell, not "--".
  if (r.OIDC) return "OpenID Connect";
  std::string s = r.BasicHTTPAuth.empty() ? "" : "Basic-Auth";
  if (!r.Password.empty()) {
    s = s.empty() ? "Password" : s + " / Password ";
    // The second factor is shown only together with a password.
    if (r.Requires2FA) s += " + 2FA";
  }
  return s;
}

// "| a   | bb   |" with every cell padded to its column's width.
void appendLine(std::string& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // A missing cell becomes blank, so a short row still reaches the right-hand edge; cells past
    // the last column are left out.
    const std::string& cell = i < cells.size() ? cells[i] : std::string();
    out += "| ";
    out += cell;
    // Both sizes are unsigned: without the test, a cell wider than its column would wrap to a huge
    // padding count.
    out.append(widths[i] > cell.size() ? widths[i] - cell.size() : 0, ' ');
    out += "   ";
  }
  out += "|\n";
}

void appendBorder(std::string& out, const std::vector<std::size_t>& widths) {
  // Every column adds five characters to its width, "| " and three blanks. Widths 3 and 4 give 9 +
  // 7 = 16 hyphens, 18 characters with both '+', exactly as long as a line from appendLine. At
  // least one column is required, or the subtraction wraps.
  std::size_t hyphens = 5 * widths.size() - 1;
  for (auto w : widths) hyphens += w;
  out += '+';
  out.append(hyphens, '-');
  out += "+\n";
}

}  // namespace

// Needs a non-empty list, as it reads the first record. A column is as wide as its header or its
// longest cell, whichever is longer.
std::vector<std::size_t> TableRecords::maxColumnWidth(int n) const {
  std::vector<std::size_t> widths(static_cast<std::size_t>(n), 0);
  auto headers = records_.front()->Headers();
  for (std::size_t i = 0; i < widths.size() && i < headers.size(); ++i) widths[i] = headers[i].size();
  for (const auto& r : records_) {
    auto cells = r->RowData();
    for (std::size_t i = 0; i < widths.size() && i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  return widths;
}

void TableRecords::printHeader(std::string& out, const std::vector<std::size_t>& widths) const {
  appendBorder(out, widths);
  appendLine(out, records_.front()->Headers(), widths);
  appendBorder(out, widths);
}

// Each row brings the border below it, so the last one closes the table.
void TableRecords::printRows(std::string& out, const std::vector<std::size_t>& widths) const {
  for (const auto& r : records_) {
    appendLine(out, r->RowData(), widths);
    appendBorder(out, widths);
  }
}

std::string TableRecords::String() const {
  std::string out;
  if (records_.empty()) return out;
  auto widths = maxColumnWidth(records_.front()->NumColumns());
  printHeader(out, widths);
  printRows(out, widths);
  return out;
}

void TableRecords::Print() const {
  if (records_.empty()) return;
  platform::print(String());
}

std::string dateText(const platform::Time& t) { return t.format(kDateLayout); }

// The division takes nanoseconds to whole seconds and drops the rest. The unit is picked before
// rounding: 59 gives "59 secs", 150 gives "2.5 mins", and 3599 still counts as minutes and reads
// "60.0 mins".
std::string uptimeText(platform::Duration uptime) {
  std::int64_t s = uptime.count() / 1'000'000'000;
  if (s < 60) return fmt::format("{} secs", s);
  double secs = static_cast<double>(s);
  if (s < 3600) return fmt::format("{:.1f} mins", secs / 60);
  if (s < 86400) return fmt::format("{:.1f} hours", secs / 3600);
  return fmt::format("{:.1f} days", secs / 86400);
}

std::vector<std::string> httpRecord::Headers() const {
  return {"Domain", "Destination", "HTTP", "TLS", "Secure", "Protect", "Site Root"};
}

// The rule must not be null. Of the three possible targets a redirect wins over an upstream, and
// an upstream over a plain destination. The TLS port shows only for a secure rule, "--" otherwise.
std::vector<std::string> httpRecord::RowData() const {
  const auto& r = *http;
  const std::string& dest = !r.RedirectURL.empty() ? r.RedirectURL : !r.UpstreamURL.empty() ? r.UpstreamURL : r.Destination;
  return {r.Domain,
          dest,
          std::to_string(r.Port),
          r.Secure ? std::to_string(r.TLS) : std::string(kNone),
          r.Secure ? "true" : "false",
          protectText(r),
          orNone(r.WebRoot)};
}

std::vector<std::string> httpInactiveRecord::Headers() const { return {"Domain", "Message"}; }
std::vector<std::string> httpInactiveRecord::RowData() const { return {http->Domain, message}; }

std::vector<std::string> httpFirewall::Headers() const { return {"Sequence", "Domain", "Action", "Network"}; }
std::vector<std::string> httpFirewall::RowData() const {
  return {std::to_string(rule.Sequence), domain, rule.Action, rule.Network};
}

std::vector<std::string> certLE::Headers() const { return {"Certificate Domain", "Status", "Expiration"}; }
std::vector<std::string> certLE::RowData() const { return {domain, state, dateText(expires)}; }

std::vector<std::string> policyRule::Headers() const { return {"Action", "Destination Host", "Destination Port"}; }
// A port of 0 or less is shown as "--", like an empty destination.
std::vector<std::string> policyRule::RowData() const {
  return {action, orNone(destination), port > 0 ? std::to_string(port) : std::string(kNone)};
}

std::vector<std::string> tunSession::Headers() const {
  return {"Host", "Established", "Uptime", "Client Version", "Operating System", "Arch"};
}
std::vector<std::string> tunSession::RowData() const {
  return {session.Host,        dateText(session.Established), uptimeText(session.Uptime),
          session.Client.Version, session.Client.OS,          session.Client.Arch};
}

std::vector<std::string> tcpRecord::Headers() const { return {"Port", "Destination", "Dest Port"}; }
// An allocated port without a forwarding rule reads "--" and 0 here, since DstPort is printed as
// it stands.
std::vector<std::string> tcpRecord::RowData() const {
  return {std::to_string(port->Port), orNone(port->Destination), std::to_string(port->DstPort)};
}

std::vector<std::string> tcpFirewall::Headers() const { return {"Sequence", "Port", "Action", "Network"}; }
std::vector<std::string> tcpFirewall::RowData() const {
  return {std::to_string(rule.Sequence), std::to_string(port), rule.Action, rule.Network};
}

std::vector<std::string> tcpInactiveRecord::Headers() const { return {"Port", "Message"}; }
std::vector<std::string> tcpInactiveRecord::RowData() const { return {std::to_string(port->Port), message}; }

std::vector<std::string> portMapRecord::Headers() const {
  return {"Local Port", "Transport", "Host", "Destination Port"};
}
std::vector<std::string> portMapRecord::RowData() const {
  return {std::to_string(port->ListenPort), port->Transport, orNone(port->Destination), std::to_string(port->DstPort)};
}

std::vector<std::string> endpoint::Headers() const { return {"Name", "URL", "Description"}; }
std::vector<std::string> endpoint::RowData() const { return {name, url, description}; }

void printTunSession(const std::optional<wirlet::TunSession>& session) {
  if (!session) return;
  TableRecords t;
  t.emplace<tunSession>(*session);
  platform::print(t.String() + "\n");
}

}  // namespace qrytide::commands
