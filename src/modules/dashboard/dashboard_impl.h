// What the dashboard's own files share: the route table's row, and texts and
// limits of the set-up and security steps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "modules/dashboard/dashboard.h"

namespace qrytide::dashboard {

struct Dashboard::Route {
  std::vector<std::string_view> patterns;
  Member handler;
  bool valid;      // behind validate
  bool actsOnGet;  // changes state on a GET: refused from other sites
};

// The shortest API token and dashboard password the pages store.
inline constexpr std::size_t kMinAPITokenLength = 16;
inline constexpr std::size_t kMinPasswordLength = 8;

// "Error: could not update configuration file - <why>".
std::string couldNotUpdate(const platform::Error& saveFailure);

}  // namespace qrytide::dashboard
