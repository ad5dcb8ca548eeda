// The relay package's start-up.
#include <cstdio>

#include "modules/relay/pages.h"
#include "modules/relay/relay.h"
#include "platform/output.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {

void Init() {
  vemo::webapp::SetCookieName("QRYTIDE_SESSION");
  if (auto st = parseGatePages(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    platform::exit_process(1);
  }
}

}  // namespace qrytide::relay
