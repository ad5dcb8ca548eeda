/*
 * Selects answers of one record type, copying them in their original order.
 */
#include "doh/response.h"

namespace qrytide::doh {

std::vector<Answer> Response::OfType(int type) const {
  std::vector<Answer> out;
  for (const auto& a : Answers)
    if (a.Type == type) out.push_back(a);
  return out;
}

}  // namespace qrytide::doh
