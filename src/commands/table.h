// Console tables: every command that lists things prints one bordered text
// table through TableRecords::Print. A record kind knows its column headers
// and the cells of its row; the printer sizes the columns (in bytes) and
// writes the whole table as one message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/timefmt.h"
#include "qrytide/config.h"
#include "wirlet/rules.h"
#include "wirlet/session.h"

namespace qrytide::commands {

// One printable row.
class Record {
 public:
  virtual ~Record() = default;
  virtual std::vector<std::string> Headers() const = 0;
  virtual int NumColumns() const { return static_cast<int>(Headers().size()); }
  virtual std::vector<std::string> RowData() const = 0;
};

// Records of one kind, in order. The first supplies the headers and the
// column count; every row has that many cells.
class TableRecords {
 public:
  void add(std::unique_ptr<Record> r) { records_.push_back(std::move(r)); }
  template <class Kind, class... A>
  void emplace(A&&... args) {
    records_.push_back(std::make_unique<Kind>(std::forward<A>(args)...));
  }
  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }

  // The table's text; empty for an empty list.
  std::string String() const;
  // Writes the table to standard output; an empty list prints nothing.
  void Print() const;

 private:
  std::vector<std::size_t> maxColumnWidth(int n) const;
  void printHeader(std::string& out, const std::vector<std::size_t>& widths) const;
  void printRows(std::string& out, const std::vector<std::size_t>& widths) const;

  std::vector<std::unique_ptr<Record>> records_;
};

// "Mar 7 09:05 2025", in the time's own zone.
std::string dateText(const platform::Time& t);
// "42 secs", "2.5 mins", "1.0 hours", "1.5 days".
std::string uptimeText(platform::Duration uptime);

struct httpRecord : Record {
  explicit httpRecord(HttpRule r) : http(std::move(r)) {}
  HttpRule http;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct httpInactiveRecord : Record {
  httpInactiveRecord(HttpRule r, std::string m) : http(std::move(r)), message(std::move(m)) {}
  HttpRule http;
  std::string message;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct httpFirewall : Record {
  httpFirewall(std::string d, wirlet::FwRule r) : domain(std::move(d)), rule(std::move(r)) {}
  std::string domain;
  wirlet::FwRule rule;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct certLE : Record {
  certLE(std::string d, std::string s, platform::Time e = {})
      : domain(std::move(d)), state(std::move(s)), expires(e) {}
  std::string domain;
  std::string state;
  platform::Time expires;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct policyRule : Record {
  policyRule(std::string a, std::string d, int p) : action(std::move(a)), destination(std::move(d)), port(p) {}
  std::string action;
  std::string destination;
  int port = 0;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct tunSession : Record {
  explicit tunSession(wirlet::TunSession s) : session(std::move(s)) {}
  wirlet::TunSession session;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct tcpRecord : Record {
  explicit tcpRecord(PortRule p) : port(std::move(p)) {}
  PortRule port;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct tcpFirewall : Record {
  tcpFirewall(int p, wirlet::FwRule r) : port(p), rule(std::move(r)) {}
  int port = 0;
  wirlet::FwRule rule;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct tcpInactiveRecord : Record {
  tcpInactiveRecord(PortRule p, std::string m) : port(std::move(p)), message(std::move(m)) {}
  PortRule port;
  std::string message;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct portMapRecord : Record {
  explicit portMapRecord(PortMapping p) : port(std::move(p)) {}
  PortMapping port;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

struct endpoint : Record {
  endpoint(std::string n, std::string u, std::string d)
      : name(std::move(n)), url(std::move(u)), description(std::move(d)) {}
  std::string name;
  std::string url;
  std::string description;
  std::vector<std::string> Headers() const override;
  std::vector<std::string> RowData() const override;
};

// The previous session the edge server reported at login: a one-row table
// and an empty line; nothing at all without one.
void printTunSession(const std::optional<wirlet::TunSession>& session);

}  // namespace qrytide::commands
