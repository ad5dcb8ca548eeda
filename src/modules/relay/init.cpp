// The relay package's start-up.
#include "modules/relay/relay.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::relay {

void Init() { vemo::webapp::SetCookieName("QRYTIDE_SESSION"); }

}  // namespace qrytide::relay
