// The values a page template sees: a tree of named texts, flags, objects and
// lists, built by the page handler from its Page (pageView gives the keys of
// the shared partials) and handed to renderPage.
//
// Rules that keep the pages right:
// - Every value is written with {{Key}}, which escapes & < > " ' ; the loader
//   refuses templates with unescaped tags, and values go only into text or
//   quoted attributes. A script reads values from data-* attributes.
// - Mustache has no comparisons: precompute flags ("ActiveTunnel",
//   "IsSelected") and numbers as text (`number`).
// - A name missing in a list item is looked up in the enclosing levels, so a
//   key used inside a loop must not exist outside it: give loop items their
//   own names ("RuleDomain", not "Domain").
// - Parts of addresses are escaped for their place before they are set:
//   platform::http::pathEscape for a path segment ("/tunnel/http/update/" +
//   domain), queryEscape for a query value ("/domains/delete?domain=" + name),
//   outsideLink for a whole address that came from outside, under a key
//   ending in "Link" (a test holds every template to that).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kainjow::mustache {
template <typename StringType>
class basic_data;
}

namespace qrytide::dashboard {

using MustacheData = kainjow::mustache::basic_data<std::string>;

class View {
 public:
  View();  // an object without keys
  View(View&&) noexcept;
  View& operator=(View&&) noexcept;
  View(const View&);
  View& operator=(const View&);
  ~View();

  View& text(std::string_view key, std::string_view value);
  // A text that is also the section showing it ({{#Key}}...{{Key}}...{{/Key}}):
  // an empty one is set as a false flag, since an empty text opens a section.
  View& optionalText(std::string_view key, std::string_view value);
  View& flag(std::string_view key, bool value);
  View& number(std::string_view key, std::int64_t value);  // as decimal text
  View& object(std::string_view key, View value);
  View& list(std::string_view key, std::vector<View> items);

  const MustacheData& data() const { return *data_; }

 private:
  std::unique_ptr<MustacheData> data_;
};

// The address when it is http or https (any case), else "#": for links whose
// target came from outside, so that no "javascript:" address reaches a page.
std::string outsideLink(std::string_view url);

}  // namespace qrytide::dashboard
