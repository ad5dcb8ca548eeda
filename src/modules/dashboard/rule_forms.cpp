/*
 * Reads what the rule forms post and hands rule changes to the edge server. Numbers are read
 * leniently: leadingInt gives 0 for unusable text and leaves the range check to its caller.
 * Firewall rows are read strictly, where one bad action or network fails the whole list;
 * firewallRows goes the other way and fills the form from the page's rules. The relayRule
 * overloads wrap their rule in a list and meet in relayLists, which picks the delete or the update
 * call.
 */
#include "modules/dashboard/rule_forms.h"

#include <limits>

#include "modules/api/resolver.h"
#include "modules/dashboard/render.h"
#include "modules/trace/trace.h"
#include "platform/http/header.h"
#include "platform/ip.h"

namespace qrytide::dashboard {

namespace {

constexpr std::string_view kSequence = "sequence_";
constexpr std::string_view kAction = "action_";
constexpr std::string_view kNetwork = "network_";
constexpr std::string_view kFirewallField = "firewall";

// The lists are named: g++ 12 destroys a temporary inside co_await twice.
platform::Task<platform::Status> relayLists(api::APIResolver& resolver, bool remove,
                                            std::vector<wirlet::HttpServiceRule> https,
                                            std::vector<wirlet::PortServiceRule> ports,
                                            std::vector<wirlet::PortMapRule> portmaps) {
  // The lists are taken by value, so this coroutine owns them while suspended. The resolver is
  // only referenced and must outlive the task.
  if (remove) co_return co_await resolver.DeleteRelays(std::move(https), std::move(ports), std::move(portmaps));
  co_return co_await resolver.UpdateRelays(std::move(https), std::move(ports), std::move(portmaps));
}

// A fixed set that does not depend on the locale and, unlike std::isspace, accepts negative char
// values.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

platform::Result<std::vector<std::string>> params(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return platform::fail(std::string(kNoPrefix));
  std::vector<std::string> parts;
  std::string_view rest = path.substr(prefix.size());
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    // The last part has no slash behind it, and the loop must end here: npos + 1 wraps to 0, so
    // remove_prefix would take nothing away and the same part would come round forever. The rest
    // "a//b/" gives a and b.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

std::string posted(const platform::http::Request& r, std::string_view key) {
  return r.form ? r.form->get(key) : std::string();
}

// For example " 42abc" gives 42, "-7" gives -7 and "abc" gives 0. A caller cannot tell a typed 0
// from unreadable text, which suits ports, where both are refused.
int leadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    value = value * 10 + (text[i] - '0');
    // The limit is one above the largest int so that the smallest one still passes: with 32 bits,
    // 2147483648 is let through here, kept if a minus preceded it and turned into 0 by the last
    // check if not. Stopping at once also keeps value from overflowing on a long run of digits.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(value);
}

bool checked(std::string_view value) { return platform::http::equalFold(value, "on"); }

platform::Result<wirlet::FwRuleList> parseFwRules(const platform::http::Request& r) {
  wirlet::FwRuleList list;
  // An unparsed form gives an empty list and no error, so parse the form before calling this.
  if (!r.form) return list;
  const auto& form = *r.form;
  for (std::size_t n = 1;; ++n) {
    const std::string row = std::to_string(n);
    std::string sequence = form.get(std::string(kSequence) + row);
    // The first gap ends the list: with sequence_1 and sequence_3 posted but no sequence_2, only
    // row 1 is read.
    if (sequence.empty()) break;
    std::string action = form.get(std::string(kAction) + row);
    if (action != "allow" && action != "drop") return platform::fail(std::string(kInvalidAction));
    std::string network = form.get(std::string(kNetwork) + row);
    if (auto st = platform::checkCIDR(network); !st) return platform::fail(st.error());
    list.Rules.push_back({.Sequence = leadingInt(sequence), .Action = std::move(action), .Network = std::move(network)});
  }
  return list;
}

void firewallRows(View& v, const Page& page) {
  std::vector<View> rows;
  const auto list = page.Firewall();
  for (std::size_t i = 0; i < list.Rules.size(); ++i) {
    const auto& rule = list.Rules[i];
    View row;
    // Rows count from 1 to match the field names parseFwRules looks for; index 0 is row 1.
    row.number("FwRow", Incr(static_cast<std::int64_t>(i)));
    row.number("FwSequence", rule.Sequence);
    row.flag("FwAllow", rule.Action == "allow");
    row.flag("FwDrop", rule.Action == "drop");
    row.text("FwNetwork", rule.Network);
    rows.push_back(std::move(row));
  }
  v.list("FwRows", std::move(rows));
  v.optionalText("FirewallError", page.Error(kFirewallField));
}

// The error is taken by value because serveErrorEx only references it, and it has to last through
// the wait.
platform::Task<platform::Status> failPage(platform::http::ResponseWriter& w, int status, platform::Error error) {
  trace::Error(error);
  co_return co_await serveErrorEx(w, status, error);
}

// Not a coroutine itself: the rule is copied into the list before the task is returned, so the
// caller's rule need not outlive the call.
platform::Task<platform::Status> relayRule(api::APIResolver& resolver, bool remove, const wirlet::HttpServiceRule& rule) {
  return relayLists(resolver, remove, {rule}, {}, {});
}

platform::Task<platform::Status> relayRule(api::APIResolver& resolver, bool remove, const wirlet::PortServiceRule& rule) {
  return relayLists(resolver, remove, {}, {rule}, {});
}

platform::Task<platform::Status> relayRule(api::APIResolver& resolver, bool remove, const wirlet::PortMapRule& rule) {
  return relayLists(resolver, remove, {}, {}, {rule});
}

}  // namespace qrytide::dashboard
