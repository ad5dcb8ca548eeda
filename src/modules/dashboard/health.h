// What the health and log pages show, apart from their handlers.
#pragma once

#include <vector>

#include "modules/dashboard/page.h"
#include "modules/dashboard/view.h"
#include "modules/service/metrics.h"
#include "platform/timefmt.h"

namespace qrytide::dashboard {

// The most log lines a page shows, whatever "lines" asks: the lines are held
// in memory, and a small device has little of it.
inline constexpr int kMaxLogLines = 10000;

// The live channels, then the closed ones, each group by the time it was
// added, earliest first (a stable order).
std::vector<service::ConnMetric> healthOrder(std::vector<service::ConnMetric> metrics);

// The health page's keys: the frame's and one row per entry of
// page.Metrics, its times in the local zone ("Mar 7, 2024 09:05").
View healthView(const Page& page, platform::Time now);

}  // namespace qrytide::dashboard
