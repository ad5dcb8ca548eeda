/*
 * Edits the destination policy and tests new traffic rules against it. Handlers and tests share
 * policyRef, the loaded policy, which is null when there is none: the tests then let everything
 * pass, while the editing commands first put an empty policy in its place. An edit changes the
 * policy in memory and then writes the whole of it to the policy file. The tests yield an optional
 * refusal text, and a thin layer above them prints it and ends the process.
 */
#include "commands/policy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/setup.h"
#include "commands/table.h"
#include "platform/output.h"
#include "platform/syserror.h"
#include "platform/unicode.h"

namespace qrytide::commands {

using platform::print;

namespace {

constexpr const char* kHostRefused = "\nWarning: traffic destination violates policy, exiting...\n";
constexpr const char* kPortRefused = "\nWarning: destination port violates policy, exiting...\n";

std::string urlParseRefusal(const platform::Error& e) {
  return "Error: could not parse upstream URL to validate policy - " + e.message() + "\n";
}

// Returns the first reason to refuse, or nothing. A URL that cannot be parsed is refused too, so
// it cannot slip past the policy.
std::optional<std::string> urlRefusal(const policy::Policy& p, std::string_view upstreamURL) {
  auto d = policy::upstreamDestination(upstreamURL);
  if (!d) return urlParseRefusal(d.error());
  if (!p.AcceptHost(d->host)) return kHostRefused;
  if (d->port != 0 && !p.AcceptPort(d->port)) return kPortRefused;
  return std::nullopt;
}

// Returns only when there is no refusal, so callers can go straight on to saving or starting.
void exitWith(const std::optional<std::string>& refusal) {
  if (!refusal) return;
  print(*refusal);
  platform::exit_process(1);
}

// ------------------------------------------------------------ commands

struct PolicyFlags {
  std::string destination;
  int dstPort = 0;
};
// One object serves the allow and block commands, whose flags are bound to it for the life of the
// process.
PolicyFlags& policyFlags() {
  static PolicyFlags flags;
  return flags;
}

// The loaded policy, or a new empty one that becomes the loaded one.
policy::Policy& policyToEdit() {
  // Setting policyRef here is what lets writePolicy dereference it, so an edit must pass through
  // this function before it writes.
  if (!policyRef) policyRef = &policy::DefaultPolicy();
  return *policyRef;
}

// Refuses a command given both a destination and a port.
bool oneOfDestinationOrPort(Command& cmd) {
  const auto& f = policyFlags();
  // Giving neither passes as well; the callers then return without writing.
  if (f.destination.empty() || f.dstPort < 1) return true;
  print("This command uses a destination or port, not both\n");
  cmd.PrintUsage();
  return false;
}

// Writes the policy file; a failure is printed (the command still ends with
// status 0).
bool writePolicy() {
  if (auto st = EncodePrettyFile(policyPath, *policyRef); !st) {
    print("{}\n", st.error().message());
    return false;
  }
  return true;
}

enum class List { allowed, blocked };

// Adds a host or a port to the chosen list and saves. The success message depends on the write, so
// it is not shown for a change that exists in memory only.
void addRule(Command& cmd, List list) {
  if (!oneOfDestinationOrPort(cmd)) return;
  const auto& f = policyFlags();
  auto& p = policyToEdit();
  if (!f.destination.empty()) {
    list == List::allowed ? p.Destinations.Allow(f.destination) : p.Destinations.Block(f.destination);
  } else if (f.dstPort < 1) {
    return;
  } else {
    list == List::allowed ? p.Ports.Allow(f.dstPort) : p.Ports.Block(f.dstPort);
  }
  if (writePolicy()) print(list == List::allowed ? "\nAdded rule to allow policy\n" : "\nAdded rule to block policy\n");
}

void removeRule(Command& cmd, List list) {
  if (!oneOfDestinationOrPort(cmd)) return;
  const auto& f = policyFlags();
  auto& p = policyToEdit();
  if (!f.destination.empty()) {
    // The argument is brought to its normalized form first, since the erase compares for exact
    // equality with the stored entries.
    std::erase(list == List::allowed ? p.Destinations.Allowed : p.Destinations.Blocked,
               policy::normalizeHost(f.destination));
  } else if (f.dstPort < 1) {
    return;
  } else {
    std::erase(list == List::allowed ? p.Ports.Allowed : p.Ports.Blocked, f.dstPort);
  }
  // An entry that was not in the list is no error: the erase does nothing, and the file is still
  // written and the removal reported.
  if (writePolicy()) {
    print(list == List::allowed ? "\nRemoved rule from allow policy\n" : "\nRemoved rule from block policy\n");
  }
}

void allowAdd(Command& cmd, const Args&) { addRule(cmd, List::allowed); }
void blockAdd(Command& cmd, const Args&) { addRule(cmd, List::blocked); }
void allowRemove(Command& cmd, const Args&) { removeRule(cmd, List::allowed); }
void blockRemove(Command& cmd, const Args&) { removeRule(cmd, List::blocked); }

constexpr const char* kNoPolicies = "Warning: no policies set, skipping...\n";

void showPolicy(Command&, const Args&) {
  if (!policyRef) {
    print(kNoPolicies);
    return;
  }
  const auto& p = *policyRef;
  TableRecords table;
  // Allowed entries come before blocked ones, hosts before ports in each. The unused column gets
  // an empty host or port 0.
  for (const auto& host : p.Destinations.Allowed) table.emplace<policyRule>("Allow", host, 0);
  for (int port : p.Ports.Allowed) table.emplace<policyRule>("Allow", "", port);
  for (const auto& host : p.Destinations.Blocked) table.emplace<policyRule>("Block", host, 0);
  for (int port : p.Ports.Blocked) table.emplace<policyRule>("Block", "", port);
  // A policy that is loaded but has no entries prints nothing, unlike a missing one, which gets
  // the warning above.
  if (table.empty()) return;
  print("Policies:\n" + table.String() + "\n");
}

[[noreturn]] void internalError(const platform::Error& e) {
  print("Error: internal error - {}\n", e.message());
  platform::exit_process(1);
}

// Asks until the answer is y or n, ignoring case and surrounding blanks. Only y deletes the file;
// a failed read or delete ends the process with an error.
void resetPolicy(Command&, const Args&) {
  if (!policyRef) {
    print(kNoPolicies);
    return;
  }
  for (;;) {
    print("\nRemove existing policies [y/n]: ");
    auto line = readInputLine();
    if (!line) internalError(line.error());
    const std::string answer = platform::unicode::toLower(platform::unicode::trimSpace(*line));
    // Declining also ends with status 1, so a script can tell it from a completed reset.
    if (answer == "n") platform::exit_process(1);
    if (answer != "y") continue;
    if (::unlink(policyPath.c_str()) != 0) internalError(platform::pathError("remove", policyPath, errno));
    break;
  }
  print("\nDone\n");
}

}  // namespace

// Tests host, port and upstream URL in that order and returns the first refusal. It prints nothing
// and does not exit, so it also suits callers that must keep running.
std::optional<std::string> policyRefusal(const policy::Policy* p, std::string_view host, int port,
                                         std::string_view upstreamURL) {
  if (!p) return std::nullopt;
  if (!p->AcceptHost(host)) return kHostRefused;
  if (port != 0 && !p->AcceptPort(port)) return kPortRefused;
  if (upstreamURL.empty()) return std::nullopt;
  return urlRefusal(*p, upstreamURL);
}

void enforcePolicies(std::string_view host, int port, std::string_view upstreamURL) {
  exitWith(policyRefusal(policyRef, host, port, upstreamURL));
}

void enforcePoliciesWithURL(std::string_view upstreamURL) {
  // Checks the URL alone, for callers that have no separate destination host or port to test.
  if (policyRef) exitWith(urlRefusal(*policyRef, upstreamURL));
}

void InitPolicyCmds() {
  auto& f = policyFlags();
  auto& policy = MakeTopLevel("policy", "Manage policy for traffic rules");
  policy.Add("show", "Show traffic policies").Run(initCommands(showPolicy, false));
  policy.Add("reset", "Remove all policies").Run(initWritingCommands(resetPolicy, false));
  // Adds the same two flags to each of the four editing commands and returns the command, so that
  // Run can be chained. A command takes one of the two, which oneOfDestinationOrPort checks when
  // it runs.
  auto withFlags = [&f](Command& c) -> Command& {
    return c.Flag("--destination", f.destination, "", "hostname or IP address for destination")
        .PortFlag("--dstport", f.dstPort, 0, "port on destination host");
  };
  auto& allow = policy.Add("allow", "Manage policy to allow traffic");
  withFlags(allow.Add("add", "Add policy to allow destination host or port")).Run(initWritingCommands(allowAdd, false));
  withFlags(allow.Add("rm", "Remove destination or port")).Run(initWritingCommands(allowRemove, false));
  auto& block = policy.Add("block", "Manage policy to block traffic");
  withFlags(block.Add("add", "Add policy to block destination host or port")).Run(initWritingCommands(blockAdd, false));
  withFlags(block.Add("rm", "Remove destination or port policy")).Run(initWritingCommands(blockRemove, false));
}

}  // namespace qrytide::commands
