// The destination policy on the command line: the `policy` commands that
// edit "policy.json", and the test that a new rule's destination passes the
// loaded policy before a command saves or starts anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "modules/policy/policy.h"

namespace qrytide::commands {

// Returns when the loaded policy (policyRef) accepts the destination host
// (empty for none), the port (0 for none) and the upstream URL (empty for
// none); otherwise prints the refusal and ends the process with status 1.
// Without a loaded policy everything passes.
void enforcePolicies(std::string_view host, int port, std::string_view upstreamURL);
// The upstream URL's part of that test: its host, and its port (the one
// written, else 443 for https and 80 for http; none for other schemes).
void enforcePoliciesWithURL(std::string_view upstreamURL);

// What enforcePolicies would print under the policy (null: none loaded),
// or nothing when it passes.
std::optional<std::string> policyRefusal(const policy::Policy* p, std::string_view host, int port,
                                         std::string_view upstreamURL);

}  // namespace qrytide::commands
