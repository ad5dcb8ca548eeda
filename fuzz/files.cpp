// The program's own JSON files, read as the command line reads them: the
// configuration ("config.json", one value from the file, what follows it
// ignored) and the destination policy ("policy.json").
#include <sstream>

#include "commands/files.h"
#include "modules/policy/policy.h"
#include "qrytide/config.h"
#include "records.h"

namespace qrytide::fuzz {

void configuration(Input in) {
  Configuration config;
  std::istringstream file{std::string(text(in))};
  if (!commands::Decode(file, config)) return;
  (void)config.IsValid();
  (void)config.RuntimeVersion();
  roundTrip(config);
}

void policyFile(Input in) {
  policy::Policy p;
  std::istringstream file{std::string(text(in))};
  if (!commands::Decode(file, p)) return;
  (void)p.Accept("Example.test ", 443);
  for (const auto& host : p.Destinations.Allowed) (void)p.AcceptHost(host);
  roundTrip(p);
}

}  // namespace qrytide::fuzz
