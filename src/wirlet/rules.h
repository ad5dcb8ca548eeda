// Traffic rules: kept in the configuration file, sent to the edge server and
// returned by the management API. Plain values; the JSON keys are wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrytide::wirlet {

// One firewall entry; `Sequence` is its place, counted from 1.
struct FwRule {
  int Sequence = 0;
  std::string Action;   // "allow" or "drop"
  std::string Network;  // CIDR
  friend bool operator==(const FwRule&, const FwRule&) = default;
};

// Firewall entries in ascending `Sequence` order. Each operation works on its
// own copy (sorted first) and returns the list the caller stores back.
struct FwRuleList {
  std::vector<FwRule> Rules;

  std::size_t Len() const { return Rules.size(); }
  bool Less(std::size_t i, std::size_t j) const { return Rules[i].Sequence < Rules[j].Sequence; }
  void Swap(std::size_t i, std::size_t j) { std::swap(Rules[i], Rules[j]); }
  void Sort();

  // The sequence a rule appended at the end gets; sorts the list.
  int Max();
  // Puts the rule at the position (from 1), moving later entries back; a
  // position outside the list appends the rule as it is.
  FwRuleList Insert(int position, FwRule rule) const;
  // Takes out the entry at the position and renumbers 1, 2, ...; a position
  // outside the list changes nothing.
  FwRuleList Remove(int position) const;
  // Gives every unnumbered entry (sequence 0 or less) the next sequences after
  // the highest one, in stored order, and returns the list sorted.
  FwRuleList Order() const;

  bool empty() const { return Rules.empty(); }
  friend bool operator==(const FwRuleList&, const FwRuleList&) = default;
};

struct AuthPageOptions {
  std::string Title;
  std::string LogoURL;
  std::string SiteURL;
  friend bool operator==(const AuthPageOptions&, const AuthPageOptions&) = default;
};

struct OpenIDConnect {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string LoginURL;
  std::string CallbackURL;
  std::string ProviderURL;
  friend bool operator==(const OpenIDConnect&, const OpenIDConnect&) = default;
};

// One HTTP/HTTPS site served through the tunnel; `Domain` is its identity.
struct HttpServiceRule {
  std::string Domain;
  bool Secure = false;
  std::string Destination;
  int Port = 0;
  int TLS = 0;
  std::string WebRoot;
  bool UseLetsEnc = false;
  std::string CA;
  std::string PrivateKey;
  FwRuleList Firewall;
  bool Redirect = false;
  std::string Password;
  bool Requires2FA = false;
  std::string OTP;
  std::string BasicHTTPAuth;
  std::string RedirectURL;
  std::string RewriteHost;
  bool Inspect = false;
  std::string UpstreamURL;
  bool InsecureUpstream = false;
  std::optional<AuthPageOptions> AuthPageOpts;
  std::string DefaultDoc;
  std::optional<OpenIDConnect> OIDC;

  bool IsDestination() const { return TLS > 0 || !Destination.empty() || Port > 0; }
  bool IsUpstreamURL() const { return !UpstreamURL.empty() || !IsDestination(); }
  friend bool operator==(const HttpServiceRule&, const HttpServiceRule&) = default;
};

// One TCP port of the edge server forwarded to a destination.
struct PortServiceRule {
  int Port = 0;
  std::string Destination;
  int DstPort = 0;
  FwRuleList Firewall;
  friend bool operator==(const PortServiceRule&, const PortServiceRule&) = default;
};

struct CacheOpts {
  int MaxAge = 0;
  int MaxLength = 0;
  int MaxNumber = 0;
  int MaxCapacity = 0;
  friend bool operator==(const CacheOpts&, const CacheOpts&) = default;
};

// One local port mapped to a remote service (self-hosted edge servers).
struct PortMapRule {
  int ListenPort = 0;
  int DstPort = 0;
  std::string Destination;
  std::string Transport;  // "tcp"
  std::string Label;
  bool HTTP = false;
  std::optional<CacheOpts> Cache;
  friend bool operator==(const PortMapRule&, const PortMapRule&) = default;
};

}  // namespace qrytide::wirlet
