// The gateway and SOCKS-port commands edit the "gateway" and "proxies"
// blocks of the configuration file; the runners read them when they start.
#pragma once

#include <string_view>

namespace qrytide::commands {

// Whether the domain, lower-cased, ends with one of the service's tunnel
// domains. A plain suffix test: "xquarrytide.net" counts as well.
bool isReserved(std::string_view domain);

}  // namespace qrytide::commands
