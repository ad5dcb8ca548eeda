/*
 * Runs the node browser script as one shell command under a time limit and turns the JSON lines it
 * prints into results by case name. browserMissing checks beforehand for the browser and the node
 * module that such a run needs.
 */
#include "support/dashboard_browser.h"

#include <unistd.h>

#include <sstream>

#include "support/command.h"
#include "support/testdata.h"

namespace qrytide::testing {

namespace {

// The whole run: a browser start and a few seconds a case, with room for a
// loaded machine.
constexpr int kRunSeconds = 180;

}  // namespace

std::string browserMissing() {
  if (::access(kChromium, X_OK) != 0) return std::string(kChromium) + " is missing: scripts/setup installs Debian's chromium";
  const std::string module = testPeersDir() + "/node_modules/playwright-core";
  if (::access(module.c_str(), R_OK) != 0) return module + " is missing: the build installs it with npm ci (see its warning)";
  return {};
}

BrowserRun runDashboardBrowser(const std::string& base, const std::string& password,
                               const std::vector<std::string>& cases, const nlohmann::json& params) {
  // After 180 seconds timeout sends SIGTERM, and SIGKILL 5 seconds later if the runner is still
  // there.
  std::string cmd = "DASHBOARD_PARAMS=" + shellQuote(params.dump()) + " timeout -k 5 " + std::to_string(kRunSeconds) + " node " +
                    shellQuote(testPeersDir() + "/dashboard_browser.mjs") + " " + shellQuote(kChromium) + " " + shellQuote(base) +
                    " " + shellQuote(password);
  for (const auto& c : cases) cmd += " " + shellQuote(c);
  cmd += " 2>&1";
  BrowserRun run;
  run.output = runShellCommand(cmd).output;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Standard error is mixed into the output, so a result must begin with exactly this key to be
    // picked out.
    if (!line.starts_with("{\"case\"")) continue;
    // With exceptions off, a line cut short parses to a discarded value, which is not an object
    // and is skipped.
    auto seen = nlohmann::json::parse(line, nullptr, false);
    if (seen.is_object() && seen.contains("case")) run.cases[seen["case"].get<std::string>()] = seen;
  }
  // Results are keyed by name, so a case listed twice counts once here and leaves ran false.
  run.ran = run.cases.size() == cases.size();
  return run;
}

}  // namespace qrytide::testing
