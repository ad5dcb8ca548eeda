/*
 * Reads and writes a firewall list as its bare entry array; an error saved by the decoder also
 * fails decoding.
 */
#include "wirlet/rules_json.h"

namespace qrytide::wirlet {

void jsonEncode(json::Writer& w, const FwRuleList& v) { json::encodeValue(w, v.Rules); }

platform::Status jsonDecode(const json::Node& n, FwRuleList& v) {
  json::Decoder d;
  QRY_CHECK(json::decodeValue(n, v.Rules, d));
  if (d.saved()) return platform::fail(std::move(*d.saved()));
  return platform::ok();
}

}  // namespace qrytide::wirlet
