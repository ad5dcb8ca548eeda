// The reply of the dashboard's subdomain list route: the account's reserved
// subdomains and tunnels in the service's own records, empty lists and an
// empty error left out.
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"
#include "quarrytide/records.h"

namespace qrytide {

namespace json = platform::json;

struct SubdomainListResponse {
  bool Status = false;
  std::vector<quarrytide::Subdomain> Subdomains;
  std::vector<quarrytide::Tunnel> Tunnels;
  std::string Error;
  friend constexpr auto jsonFields(json::Tag<SubdomainListResponse>) {
    using R = SubdomainListResponse;
    return json::fields(json::field("status", &R::Status),
                        json::field("subdomains", &R::Subdomains, json::omitEmpty),
                        json::field("tunnels", &R::Tunnels, json::omitEmpty),
                        json::field("error", &R::Error, json::omitEmpty));
  }
};

}  // namespace qrytide
