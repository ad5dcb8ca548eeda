// What the dashboard's own files share: the route table's row.
#pragma once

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

}  // namespace qrytide::dashboard
