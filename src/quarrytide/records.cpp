/*
 * Works out the texts, sums and random values of the service's records from their own fields,
 * without calling the service. Tunnel and Server share uptimeText for seconds, while ServerState
 * formats its nanoseconds itself.
 */
#include "quarrytide/records.h"

#include <fmt/format.h>

#include <unordered_set>

#include "vemo/crypto/rand/rand.h"

namespace qrytide::quarrytide {

void jsonEncode(json::Writer& w, const ByteSize& v) { w.integer(v.value); }

platform::Status jsonDecode(const json::Node& n, ByteSize& v) {
  json::Decoder d;
  QRY_CHECK(json::decodeValue(n, v.value, d));
  // The decoder can hold an error back while decodeValue succeeds, so it must be asked separately
  // or the error would be lost.
  if (d.saved()) return platform::fail(std::move(*d.saved()));
  return platform::ok();
}

std::string uptimeText(std::int64_t u) {
  if (static_cast<double>(u) < 60) return fmt::format("{} secs", u);
  // Whole units plus the remainder as a fraction, as durations convert.
  auto in = [u](std::int64_t unit) {
    // For 90 seconds in(60) is 1 + 30/60, printed as "1.5 min".
    return static_cast<double>(u / unit) + static_cast<double>(u % unit) / static_cast<double>(unit);
  };
  // The unit is chosen before rounding, so 3599 seconds prints as "60.0 min".
  if (static_cast<double>(u) < 3600) return fmt::format("{:.1f} min", in(60));
  if (static_cast<double>(u) < 86400) return fmt::format("{:.1f} hrs", in(3600));
  return fmt::format("{:.1f} days", in(3600) / 24);
}

int Tunnel::NumServices() const {
  int n = 0;
  // Active is a bool and adds 1 or 0; the NumHttps and NumPorts fields are not consulted.
  for (const auto& h : Https) n += h.Active;
  for (const auto& p : Ports) n += p.Active;
  return n;
}

std::vector<std::string> Tunnel::DomainNames() const {
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  for (const auto& h : Https) {
    // insert reports true only for a name not seen before, so repeats are skipped.
    if (seen.insert(h.DomainName).second) names.push_back(h.DomainName);
  }
  return names;
}

std::int64_t Tunnel::DataUsage() const {
  std::int64_t sum = 0;
  for (const auto& h : Https) sum += h.Bandwidth.Monthly.value;
  for (const auto& p : Ports) sum += p.Bandwidth.Monthly.value;
  return sum;
}

std::string Tunnel::UptimeString() const { return uptimeText(Uptime); }

std::string ServerState::UptimeHours() const {
  // The divisor is one hour in nanoseconds; integer division drops the rest, so 90 minutes gives
  // "1 hours".
  return fmt::format("{} hours", Uptime / 3'600'000'000'000);
}

void APIKey::Generate() { Value = vemo::rand::String(64); }
void APIKey::GenerateEx(std::int64_t count) { Value = vemo::rand::String(count); }

std::string Server::UptimeString() const { return uptimeText(Uptime); }

std::string Server::UsageString() const {
  switch (Usage) {
    case 1: return "Free";
    case 2: return "Paid";
    case 3: return "Mixed";
    case 4: return "Debug";
    // Also covers 0, the value of a record whose Usage was not set.
    default: return "Unknown";
  }
}

std::string Server::String() const {
  return fmt::format("\nID: {}\nHostname: {}\nAddress: {}\nAddress (v6): {}\nProvider: {}\nRegion: {}\n",
                     ID.String(), Hostname, Address, AddressV6, Provider, Region);
}

std::string Subdomain::FQDN() const { return Tenant ? Value + "." + Tenant->Domain : std::string(); }

void Domain::GenerateToken() { Value = vemo::rand::String(224); }

}  // namespace qrytide::quarrytide
