// The traffic-rule endpoints of the management API ("traffic/create",
// "traffic/update", "traffic/delete"): a batch of HTTP rules, TCP rules and
// port mappings is checked against the destination policy, registered in or
// removed from the flow table, written into the configuration, made or
// dropped on the edge server and saved. The handlers and the relay steps are
// members of APIResolver (rules.cpp); what they share with other callers is
// here.
#pragma once

#include <vector>

#include "modules/policy/policy.h"
#include "wirlet/rules.h"

namespace qrytide::api {

// Whether the policy accepts every rule of the batch: an HTTP rule's
// destination with its port and with its TLS port when it has one, the host
// and port of its upstream URL when it has one (an upstream URL that does not parse is refused); a TCP rule's
// destination with its destination port. Port mappings are not tested.
bool verifyPolicy(const policy::Policy& policy, const std::vector<wirlet::HttpServiceRule>& https,
                  const std::vector<wirlet::PortServiceRule>& ports);

}  // namespace qrytide::api
