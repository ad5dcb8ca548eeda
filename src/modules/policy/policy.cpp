#include "modules/policy/policy.h"

#include <algorithm>

#include "platform/unicode.h"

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

Policy& DefaultPolicy() {
  static Policy policy;
  return policy;
}

}  // namespace qrytide::policy
