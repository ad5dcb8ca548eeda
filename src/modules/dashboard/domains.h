// What the domain pages and the domain JSON API share: the refusals of a
// self-hosted configuration and the two-line time of the domain tables.
#pragma once

#include <string>
#include <string_view>

#include "platform/timefmt.h"

namespace qrytide::dashboard {

inline constexpr std::string_view kDomainsUnmanaged = "Domains are not available in unmanaged mode";
inline constexpr std::string_view kSubdomainsUnmanaged = "Subdomain management is not available in unmanaged mode";
inline constexpr std::string_view kTenantsUnmanaged = "Tenants are not available in unmanaged mode";

// A time in its own zone as the tables show it (they pass local times):
// "3:04pm" over "Mon, 02 Jan 2006".
std::string domainTime(const platform::Time& t);
std::string domainDate(const platform::Time& t);

}  // namespace qrytide::dashboard
