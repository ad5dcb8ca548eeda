// The dashboard in headless Chromium: runs tests/peers/dashboard_browser.mjs
// (one browser, a context per case) against a dashboard's address and hands
// back what each case saw.
//
//   auto run = testing::runDashboardBrowser(base, "secret", {"password", "switch"});
//   ASSERT_TRUE(run.ran) << run.output;
//   EXPECT_TRUE(run.cases["switch"]["on"].get<bool>());
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace qrytide::testing {

inline constexpr const char* kChromium = "/usr/lib/chromium/chromium";
// The dashboard password the browser tests sign in with.
inline constexpr const char* kBrowserPassword = "open sesame";

struct BrowserRun {
  bool ran = false;      // the runner started and reported every case
  std::string output;    // all it printed
  std::map<std::string, nlohmann::json> cases;  // by name: {"ok", "error"?, observations}
};

// Why the browser cannot run here ("" when it can): no chromium or no
// playwright-core in the build tree's node peers.
std::string browserMissing();

// Runs the cases in order, within a bound of time for the whole run.
BrowserRun runDashboardBrowser(const std::string& base, const std::string& password,
                               const std::vector<std::string>& cases);

}  // namespace qrytide::testing
