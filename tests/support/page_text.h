// What the tests read off a dashboard page: the text of a field's notice,
// with the page's character references turned back into characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qrytide::testing {

inline std::string unescapeHtml(std::string s) {
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&apos;", "'"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : entities) {
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + ch.size())) {
      s.replace(at, entity.size(), ch);
    }
  }
  return s;
}

// The message of the field's notice (id "notice-<field>") on the page, ""
// when it shows none.
inline std::string notice(const std::string& page, std::string_view field) {
  const std::string open = "id=\"notice-" + std::string(field) + "\">";
  auto at = page.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return unescapeHtml(page.substr(at, page.find('<', at) - at));
}

// How many notices the page shows.
inline std::size_t noticeCount(std::string_view page) {
  std::size_t n = 0;
  for (auto at = page.find("id=\"notice-"); at != std::string_view::npos; at = page.find("id=\"notice-", at + 1)) ++n;
  return n;
}

}  // namespace qrytide::testing
