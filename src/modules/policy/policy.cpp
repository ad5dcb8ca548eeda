#include "modules/policy/policy.h"

#include <algorithm>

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

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  while (!host.empty() && isSpace(host.front())) host.remove_prefix(1);
  while (!host.empty() && isSpace(host.back())) host.remove_suffix(1);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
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
