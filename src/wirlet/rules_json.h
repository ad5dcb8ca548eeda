// JSON forms of the traffic rules: the keys are wire format, shared with the
// edge server and stored in the configuration file.
#pragma once

#include "platform/json.h"
#include "wirlet/rules.h"

namespace qrytide::wirlet {

namespace json = platform::json;

// The sequence is written even when it is 0, so an unnumbered entry stays recognisable to
// FwRuleList::Order after a round trip.
constexpr auto jsonFields(json::Tag<FwRule>) {
  return json::fields(json::field("sequence", &FwRule::Sequence, json::goInt),
                      json::field("action", &FwRule::Action),
                      json::field("network", &FwRule::Network));
}

// A firewall list is written as a plain array of its entries.
void jsonEncode(json::Writer& w, const FwRuleList& v);
// Decodes straight into v.Rules, not into a temporary, so do not count on the old rules after a
// failure.
platform::Status jsonDecode(const json::Node& n, FwRuleList& v);
// A list with no rules counts as empty, so an omitEmpty field such as "firewall" can be left out
// rather than written as [].
inline bool jsonIsEmpty(const FwRuleList& v) { return v.empty(); }

constexpr auto jsonFields(json::Tag<AuthPageOptions>) {
  using R = AuthPageOptions;
  // With all three marked omitEmpty, a page that has just a title is written with "title" alone.
  return json::fields(json::field("title", &R::Title, json::omitEmpty),
                      json::field("logoURL", &R::LogoURL, json::omitEmpty),
                      json::field("siteURL", &R::SiteURL, json::omitEmpty));
}

constexpr auto jsonFields(json::Tag<OpenIDConnect>) {
  using R = OpenIDConnect;
  // The "redirectURL" key here belongs to the login provider settings; HttpServiceRule has a key
  // of the same name one level up, and the two are independent.
  return json::fields(json::field("clientID", &R::ClientID, json::omitEmpty),
                      json::field("clientSecret", &R::ClientSecret, json::omitEmpty),
                      json::field("redirectURL", &R::RedirectURL, json::omitEmpty),
                      json::field("loginURL", &R::LoginURL, json::omitEmpty),
                      json::field("callbackURL", &R::CallbackURL, json::omitEmpty),
                      json::field("providerURL", &R::ProviderURL, json::omitEmpty));
}

// A member added to HttpServiceRule has to be listed here too. Otherwise it is neither written nor
// read, while the defaulted operator== still compares it, and a rule would differ from its own
// stored form.
constexpr auto jsonFields(json::Tag<HttpServiceRule>) {
  using R = HttpServiceRule;
  // Domain and secure are written even when empty or false; the rest appear when set. A rule for
  // a.example with Port 8080 and nothing else becomes domain, "secure": false and "port": 8080.
  // Note that "tls" is an integer, not a flag: IsDestination() tests it for being above 0.
  return json::fields(json::field("domain", &R::Domain),
                      json::field("secure", &R::Secure),
                      json::field("destination", &R::Destination, json::omitEmpty),
                      json::field("port", &R::Port, json::omitEmpty, json::goInt),
                      json::field("tls", &R::TLS, json::omitEmpty, json::goInt),
                      json::field("webRoot", &R::WebRoot, json::omitEmpty),
                      json::field("useLetsEnc", &R::UseLetsEnc, json::omitEmpty),
                      json::field("ca", &R::CA, json::omitEmpty),
                      json::field("privateKey", &R::PrivateKey, json::omitEmpty),
                      json::field("firewall", &R::Firewall, json::omitEmpty),
                      json::field("redirect", &R::Redirect, json::omitEmpty),
                      json::field("password", &R::Password, json::omitEmpty),
                      json::field("requires2FA", &R::Requires2FA, json::omitEmpty),
                      json::field("otp", &R::OTP, json::omitEmpty),
                      json::field("basicHttpAuth", &R::BasicHTTPAuth, json::omitEmpty),
                      json::field("redirectURL", &R::RedirectURL, json::omitEmpty),
                      json::field("rewriteHost", &R::RewriteHost, json::omitEmpty),
                      json::field("inspect", &R::Inspect, json::omitEmpty),
                      json::field("upstreamURL", &R::UpstreamURL, json::omitEmpty),
                      json::field("insecureUpstream", &R::InsecureUpstream, json::omitEmpty),
                      json::field("authPageOpts", &R::AuthPageOpts, json::omitEmpty),
                      json::field("defaultDoc", &R::DefaultDoc, json::omitEmpty),
                      json::field("oidc", &R::OIDC, json::omitEmpty));
}

constexpr auto jsonFields(json::Tag<PortServiceRule>) {
  using R = PortServiceRule;
  // "port" is the edge server's side and "dstPort" the destination's. The first is written even
  // when 0, the second is left out then.
  return json::fields(json::field("port", &R::Port, json::goInt),
                      json::field("destination", &R::Destination, json::omitEmpty),
                      json::field("dstPort", &R::DstPort, json::omitEmpty, json::goInt),
                      json::field("firewall", &R::Firewall, json::omitEmpty));
}

constexpr auto jsonFields(json::Tag<CacheOpts>) {
  using R = CacheOpts;
  // MaxLength travels as "maxLen", not "maxLength". The keys are literals, so renaming a member
  // does not touch the wire format, but editing a key does.
  return json::fields(json::field("maxAge", &R::MaxAge, json::omitEmpty, json::goInt),
                      json::field("maxLen", &R::MaxLength, json::omitEmpty, json::goInt),
                      json::field("maxNumber", &R::MaxNumber, json::omitEmpty, json::goInt),
                      json::field("maxCapacity", &R::MaxCapacity, json::omitEmpty, json::goInt));
}

constexpr auto jsonFields(json::Tag<PortMapRule>) {
  using R = PortMapRule;
  // ListenPort travels as "port", the key PortServiceRule uses for a port on the edge server; here
  // it is the local one. Destination and dstPort are also written when empty, unlike in
  // PortServiceRule.
  return json::fields(json::field("port", &R::ListenPort, json::goInt),
                      json::field("dstPort", &R::DstPort, json::goInt),
                      json::field("destination", &R::Destination),
                      json::field("transport", &R::Transport),
                      json::field("label", &R::Label, json::omitEmpty),
                      json::field("http", &R::HTTP, json::omitEmpty),
                      json::field("cache", &R::Cache, json::omitEmpty));
}

}  // namespace qrytide::wirlet
