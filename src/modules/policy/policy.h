// The destination policy ("policy.json"): which destination hosts and ports
// traffic rules may name. Blocked entries win over allowed ones; an empty
// allowed list allows everything not blocked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace qrytide::policy {

struct Port {
  std::vector<int> Allowed;
  std::vector<int> Blocked;

  // Appends the port unless the list holds it already.
  void Allow(int port);
  void Block(int port);

  friend constexpr auto jsonFields(platform::json::Tag<Port>) {
    namespace json = platform::json;
    return json::fields(json::field("allowed", &Port::Allowed, json::omitEmpty, json::goInt),
                        json::field("blocked", &Port::Blocked, json::omitEmpty, json::goInt));
  }
};

struct Destination {
  std::vector<std::string> Allowed;
  std::vector<std::string> Blocked;

  // Appends the host, lower-cased and trimmed, unless an equal entry exists.
  void Allow(std::string_view host);
  void Block(std::string_view host);

  friend constexpr auto jsonFields(platform::json::Tag<Destination>) {
    namespace json = platform::json;
    return json::fields(json::field("allowed", &Destination::Allowed, json::omitEmpty),
                        json::field("blocked", &Destination::Blocked, json::omitEmpty));
  }
};

struct Policy {
  Port Ports;
  Destination Destinations;

  bool Accept(std::string_view host, int port) const { return AcceptHost(host) && AcceptPort(port); }
  // An empty host passes; otherwise the host, lower-cased and trimmed, is
  // compared whole with the entries as they are stored.
  bool AcceptHost(std::string_view host) const;
  // Port 0 passes.
  bool AcceptPort(int port) const;

  // Both inner records are always written, also when empty.
  friend constexpr auto jsonFields(platform::json::Tag<Policy>) {
    namespace json = platform::json;
    return json::fields(json::field("ports", &Policy::Ports),
                        json::field("destinations", &Policy::Destinations));
  }
};

// The process-wide policy, empty (accepting everything) until the command
// line loads "policy.json" into it. It is changed only by the command line
// before any runner starts; afterwards it is only read.
Policy& DefaultPolicy();

// Lower case and without surrounding white space, the form stored entries take.
std::string normalizeHost(std::string_view host);

// Where an upstream URL leads, as the policy tests it: the host (an IPv6
// literal without its brackets) and the port written in the URL, else 443 for
// https and 80 for http, else 0 (no port to test).
struct URLDestination {
  std::string host;
  int port = 0;
};
// The URL parser's or the host:port split's error for a URL that does not parse.
platform::Result<URLDestination> upstreamDestination(std::string_view upstreamURL);

}  // namespace qrytide::policy
