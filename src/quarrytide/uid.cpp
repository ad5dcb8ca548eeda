/*
 * Writes a UID as a JSON string and reads one from a node's raw text.
 */
#include "quarrytide/uid.h"

namespace qrytide::quarrytide {

void jsonEncode(platform::json::Writer& w, const UID& v) { w.string(v.String()); }

platform::Status jsonDecode(const platform::json::Node& n, UID& v) {
  v.UnmarshalJSON(n.raw());
  return platform::ok();
}

}  // namespace qrytide::quarrytide
