// Pieces of the traffic-rule commands (`tunnel http ...`, `tunnel tcp ...`)
// that more than one command uses: the configuration write, the firewall
// entries of one rule, and the port allocation the quick `tcp` runner shares.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/table.h"
#include "platform/error.h"
#include "qrytide/config.h"
#include "wirlet/rules.h"

namespace qrytide::commands {

// The text split at every separator: consecutive separators give empty
// parts, and an empty text one empty part.
inline std::vector<std::string> splitEvery(std::string_view text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Writes the process-wide configuration to the configuration path
// (EncodePrettyFile).
platform::Status writeConfig();

// The firewall list of the first rule a command names, and how a changed
// list is stored back into the configuration (as a new copy of that rule).
struct FwTarget {
  std::optional<wirlet::FwRuleList> firewall;  // none: no such rule
  std::function<void(wirlet::FwRuleList)> store;
};
// The first HTTP rule whose domain equals the text exactly.
FwTarget httpFwTarget(const std::string& domain);
// The first TCP rule with the port.
FwTarget tcpFwTarget(int port);

// A new firewall entry: the sequence asked for (0 or less: after the last
// one), the action ("allow", "drop") and the network in CIDR notation.
struct FwEntry {
  int seq = 0;
  std::string action;
  std::string network;
};
// Adds the entry to the target's list and writes the configuration. Without
// a rule it prints notFound and ends with status 1; a network that is not
// in CIDR notation prints "Error: %s\n" and ends with status 1. A failed
// write prints its error (status 0).
void editFwRule(const FwTarget& target, const std::string& notFound, const FwEntry& entry);
// Empties the target's list (all) or removes its entry at position seq,
// renumbering the rest, and writes the configuration; a failed write prints
// its error and ends with status 1. A position past the list, or no rule,
// prints "Firewall rule with sequence number '%d' not found\n" (status 0).
void removeFwRule(const FwTarget& target, int seq, bool all);

// Prints one Row (made from the rule's key and the entry) per firewall entry
// of the rules: rules in order, entries as stored; nothing when there are
// none.
template <class Row, class Rules, class Key>
void printFirewalls(const Rules& rules, Key key) {
  TableRecords table;
  for (const auto& r : rules) {
    if (!r) continue;
    for (const auto& fw : r->Firewall.Rules) table.emplace<Row>(key(*r), fw);
  }
  table.Print();
}

// Asks the edge server for a port (the shared --port value when it is 1 or
// more, else any port) through the command's own session, which is logged
// out again whatever happens, and adds it to the saved configuration as a
// TCP rule without destination. A refusal is an error with the reply's
// message; so is a failed write, after which the port stays allocated.
platform::Result<PortRule> allocatePort();

}  // namespace qrytide::commands
