/*
 * Edits firewall lists by position while keeping each entry's Sequence as the sort key. The const
 * operations change a copy, so the caller has to store the result; Sort and Max reorder the list
 * itself. Positions index the sorted list, hence the sort before any entry is touched.
 */
#include "wirlet/rules.h"

#include <algorithm>

namespace qrytide::wirlet {

void FwRuleList::Sort() {
  std::sort(Rules.begin(), Rules.end(),
            [](const FwRule& a, const FwRule& b) { return a.Sequence < b.Sequence; });
}

int FwRuleList::Max() {
  if (Rules.empty()) return 1;
  Sort();
  return Rules.back().Sequence + 1;
}

FwRuleList FwRuleList::Insert(int position, FwRule rule) const {
  FwRuleList out = *this;
  bool inside = !out.Rules.empty() && position >= 1 && static_cast<std::size_t>(position) <= out.Len();
  if (!inside) {
    out.Rules.push_back(std::move(rule));
    return out;
  }
  out.Sort();
  // Inserting at 2 into 1, 2, 3 shifts them to 1, 3, 4, leaving 2 free for a rule that already
  // carries Sequence 2.
  for (std::size_t i = static_cast<std::size_t>(position) - 1; i < out.Len(); ++i) ++out.Rules[i].Sequence;
  out.Rules.push_back(std::move(rule));
  out.Sort();
  return out;
}

FwRuleList FwRuleList::Remove(int position) const {
  FwRuleList out = *this;
  if (out.Rules.empty() || position < 1 || static_cast<std::size_t>(position) > out.Len()) return out;
  out.Sort();
  out.Rules.erase(out.Rules.begin() + (position - 1));
  for (std::size_t i = 0; i < out.Len(); ++i) out.Rules[i].Sequence = static_cast<int>(i) + 1;
  return out;
}

FwRuleList FwRuleList::Order() const {
  FwRuleList kept;
  std::vector<FwRule> unnumbered;
  // Sequences 0, 5, 0 become 6, 5, 7, then sort to 5, 6, 7.
  for (const auto& r : Rules) (r.Sequence > 0 ? kept.Rules : unnumbered).push_back(r);
  if (!unnumbered.empty()) {
    int next = kept.Max();  // 1 when nothing was kept
    for (auto& r : unnumbered) {
      r.Sequence = next++;
      kept.Rules.push_back(std::move(r));
    }
  }
  kept.Sort();
  return kept;
}

}  // namespace qrytide::wirlet
