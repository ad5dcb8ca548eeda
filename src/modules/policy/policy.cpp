#include "modules/policy/policy.h"

#include <algorithm>
#include <climits>

#include "platform/unicode.h"
#include "qrytide/endpoint.h"

namespace qrytide::policy {
namespace {

template <class T>
void appendUnique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

template <class T, class V>
bool contains(const std::vector<T>& list, const V& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The port written in a URL; one too large for an int is kept as the
// largest int, so it still fails an allow list instead of reading as 0.
int explicitPort(std::string_view digits) {
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
  }
  return static_cast<int>(value);
}

}  // namespace

// Lower-cased and trimmed as the peers' text handling does it: Unicode case
// and white space, not just ASCII.
std::string normalizeHost(std::string_view host) {
  return platform::unicode::toLower(platform::unicode::trimSpace(host));
}

void Port::Allow(int port) { appendUnique(Allowed, port); }
void Port::Block(int port) { appendUnique(Blocked, port); }
void Destination::Allow(std::string_view host) { appendUnique(Allowed, normalizeHost(host)); }
void Destination::Block(std::string_view host) { appendUnique(Blocked, normalizeHost(host)); }

bool Policy::AcceptHost(std::string_view host) const {
  if (host.empty()) return true;
  std::string h = normalizeHost(host);
  if (contains(Destinations.Blocked, h)) return false;
  return Destinations.Allowed.empty() || contains(Destinations.Allowed, h);
}

bool Policy::AcceptPort(int port) const {
  if (port == 0) return true;
  if (contains(Ports.Blocked, port)) return false;
  return Ports.Allowed.empty() || contains(Ports.Allowed, port);
}

platform::Result<URLDestination> upstreamDestination(std::string_view upstreamURL) {
  QRY_TRY(auto url, qrytide::detail::parseURL(upstreamURL));
  URLDestination d{.host = url.host};
  std::string portText;
  const bool bracketed = d.host.starts_with('[');
  const bool hasPort = bracketed ? d.host.find("]:") != std::string::npos : d.host.find(':') != std::string::npos;
  if (hasPort) {
    QRY_TRY(auto split, qrytide::detail::splitHostPort(d.host));
    d.host = split.host;
    portText = split.port;
  } else if (bracketed && d.host.ends_with(']')) {
    // An IPv6 literal is tested as the address, as it is stored.
    d.host = d.host.substr(1, d.host.size() - 2);
  }
  // An empty port ("host:") is no port: the scheme's own is tested.
  if (!portText.empty()) {
    d.port = explicitPort(portText);
  } else if (url.scheme == "https") {
    d.port = 443;
  } else if (url.scheme == "http") {
    d.port = 80;
  }
  return d;
}

Policy& DefaultPolicy() {
  static Policy policy;
  return policy;
}

}  // namespace qrytide::policy
