// IP address literals as certificates and file names use them.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::platform {

// Whether the text is an IPv4 address in dotted decimal or an IPv6 address
// (no zone, no brackets).
bool isIpAddress(std::string_view text);

// isIpAddress, also for an IPv6 address with a zone ("fe80::1%eth0"): the
// literals a host lookup answers with themselves, without a query.
bool isIpLiteral(std::string_view text);

// The address in its standard text form ("127.0.0.1", "::1"), with an IPv6
// zone dropped and an IPv4-mapped IPv6 address written as IPv4; "" when the
// text is not an address.
std::string canonicalIp(std::string_view text);

// Checks a network in CIDR notation: an IPv4 or IPv6 address (no zone), "/"
// and a decimal prefix length of at most the address's bits ("10.0.0.0/8",
// "fd00::/64"). Anything else, a bare address included, fails with
// "invalid CIDR address: <text>".
Status checkCIDR(std::string_view text);

}  // namespace qrytide::platform
