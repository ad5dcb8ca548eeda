// DNS-over-HTTPS lookups in the JSON form, and a dial function that resolves
// names through them. Connections to the resolver are kept in a small pool and
// reused across lookups.
#pragma once

#include <chrono>
#include <string>

#include "doh/response.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::doh {

// The resolver: its IPv4 address and port, the TLS server name (also the host
// of the query URL), and the CA file that verifies it ("" for the system's).
struct ResolverSettings {
  std::string Address = "1.1.1.1";
  int Port = 443;
  std::string ServerName = "cloudflare-dns.com";
  std::string CAFile;
  // Bound on one whole lookup, connecting included: a silent resolver must
  // not hang the caller.
  std::chrono::milliseconds AnswerTimeout = kDefaultAnswerTimeout;

  static constexpr std::chrono::milliseconds kDefaultAnswerTimeout{10000};
};

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::size_t kMaxIdleConnections = 10;

// Replaces the resolver; idle connections to the old one are dropped.
void SetResolver(ResolverSettings settings);
ResolverSettings Resolver();

// Names another resolver's "address:port" (an IPv4 address) for a deployment,
// or a test, that must not use the public one; its TLS name and trust stay.
inline constexpr const char* kResolverEnv = "QRYTIDE_DOH_RESOLVER";
// Applies the variable when it is set and not empty; a value that is not an
// IPv4 address and port is an error and changes nothing.
platform::Status SetResolverFromEnvironment();

// One question to the resolver. The HTTP status is not examined: the JSON
// body is the answer. Blocking; LookupAsync runs it on the worker pool.
platform::Result<Response> Lookup(const std::string& name, int type);
platform::Task<platform::Result<Response>> LookupAsync(std::string name, int type);

// The address to dial for "host:port": an IP literal unchanged; a name by its
// first A record through DNS-over-HTTPS, or unchanged (left to the system's
// resolution) when the lookup fails or has none. Errors only when the address
// does not split.
platform::Task<platform::Result<std::string>> ResolveForDial(std::string address);

// Connecting a TCP dial ("tcp", "tcp4" or "tcp6") with the name resolved as by
// ResolveForDial may take this long.
inline constexpr std::chrono::seconds kDialTimeout{30};
// Connects to "host:port" at the address ResolveForDial gives; only that final
// dial's error (or the address's) is returned.
platform::Task<platform::Result<platform::StreamPtr>> Dial(std::string network, std::string address);

// Idle connections in the pool (for tests and diagnostics).
std::size_t IdleConnections();

}  // namespace qrytide::doh
