// IP address literals as certificates and file names use them.
#pragma once

#include <string>
#include <string_view>

namespace qrytide::platform {

// Whether the text is an IPv4 address in dotted decimal or an IPv6 address
// (no zone, no brackets).
bool isIpAddress(std::string_view text);

// The address in its standard text form ("127.0.0.1", "::1"), with an IPv6
// zone dropped and an IPv4-mapped IPv6 address written as IPv4; "" when the
// text is not an address.
std::string canonicalIp(std::string_view text);

}  // namespace qrytide::platform
