// The relay package's start-up.
#include "modules/relay/relay.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {

// The gate pages' templates are parsed at their first render, not here: a
// tunnel whose rules have no sign-in gate never holds them.
void Init() { vemo::webapp::SetCookieName("QRYTIDE_SESSION"); }

}  // namespace qrytide::relay
