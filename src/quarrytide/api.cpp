/*
 * Builds the base URL that calls are sent under, checking host and port before a missing scheme is
 * worked out from the port.
 */
#include "quarrytide/api.h"

#include <fmt/format.h>

namespace qrytide::quarrytide {

platform::Result<std::string> baseURL(std::string scheme, const std::string& host, int port) {
  if (host.empty()) return platform::fail("host is not set");
  if (port == 0) return platform::fail("port is not set");
  if (scheme.empty()) {
    if (port == 80 || port == 8080) {
      scheme = "http";
    } else if (port == 443) {
      scheme = "https";
    } else {
      return platform::fail("cannot subsitute scheme with non-standard port");
    }
  }
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) {
    return fmt::format("{}://{}", scheme, host);
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

}  // namespace qrytide::quarrytide
