// The firewall entries of one traffic rule: the steps `tunnel http firewall`
// and `tunnel tcp firewall` share, over a lookup of the rule they name.
#include <algorithm>
#include <memory>

#include "commands/commands.h"
#include "commands/files.h"
#include "commands/rules.h"
#include "platform/ip.h"
#include "platform/output.h"

namespace qrytide::commands {

using platform::print;

namespace {

// The first rule of the list that matches; a stored list replaces that rule
// with a copy, so that no holder of the old record sees it change.
template <class Rule, class Match>
FwTarget firstRule(std::vector<std::shared_ptr<const Rule>>& rules, Match match) {
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r && match(*r); });
  if (it == rules.end()) return {};
  const auto index = static_cast<std::size_t>(it - rules.begin());
  return {(*it)->Firewall, [&rules, index](wirlet::FwRuleList list) {
            auto copy = std::make_shared<Rule>(*rules[index]);
            copy->Firewall = std::move(list);
            rules[index] = std::move(copy);
          }};
}

void fwRuleNotFound(int seq) { print("Firewall rule with sequence number '{}' not found\n", seq); }

}  // namespace

platform::Status writeConfig() { return EncodePrettyFile(Opts().config, DefaultConfig()); }

FwTarget httpFwTarget(const std::string& domain) {
  return firstRule(DefaultConfig().Https, [&](const wirlet::HttpServiceRule& r) { return r.Domain == domain; });
}

FwTarget tcpFwTarget(int port) {
  return firstRule(DefaultConfig().Ports, [&](const wirlet::PortServiceRule& r) { return r.Port == port; });
}

void editFwRule(const FwTarget& target, const std::string& notFound, const FwEntry& entry) {
  if (!target.firewall) {
    print(notFound);
    platform::exit_process(1);
  }
  if (auto st = platform::checkCIDR(entry.network); !st) {
    print("Error: {}\n", st.error().message());
    platform::exit_process(1);
  }
  wirlet::FwRuleList list = *target.firewall;
  if (entry.seq > 0) {
    list = list.Insert(entry.seq, {.Sequence = entry.seq, .Action = entry.action, .Network = entry.network});
  } else {
    // Max sorts the list: the new entry goes after the last one.
    const int next = list.Max();
    list.Rules.push_back({.Sequence = next, .Action = entry.action, .Network = entry.network});
  }
  target.store(std::move(list));
  if (auto st = writeConfig(); !st) print(st.error().message() + "\n");
}

void removeFwRule(const FwTarget& target, int seq, bool all) {
  if (!target.firewall) {
    fwRuleNotFound(seq);
    return;
  }
  if (all) {
    target.store({});
  } else if (static_cast<std::size_t>(seq) > target.firewall->Len()) {
    fwRuleNotFound(seq);
    return;
  } else {
    target.store(target.firewall->Remove(seq));
  }
  if (auto st = writeConfig(); !st) {
    print(st.error().message() + "\n");
    platform::exit_process(1);
  }
}

}  // namespace qrytide::commands
