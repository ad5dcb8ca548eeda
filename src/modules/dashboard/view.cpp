/*
 * Builds the tree of values a template is rendered with. Setters change the tree in place and
 * return the same View, so calls can be chained; nested levels are built first and then moved into
 * their parent. Values are stored as given, because escaping belongs to the template.
 */
#include "modules/dashboard/view.h"

#include <kainjow/mustache.hpp>

#include "platform/http/header.h"

namespace qrytide::dashboard {

namespace mustache = kainjow::mustache;

View::View() : data_(std::make_unique<MustacheData>(mustache::data::type::object)) {}
// A moved-from View holds no tree: assign to it or let it go, but call no setter and do not read
// its data.
View::View(View&&) noexcept = default;
View& View::operator=(View&&) noexcept = default;
View::View(const View& other) : data_(std::make_unique<MustacheData>(*other.data_)) {}
View& View::operator=(const View& other) {
  if (this != &other) data_ = std::make_unique<MustacheData>(*other.data_);
  return *this;
}
View::~View() = default;

View& View::text(std::string_view key, std::string_view value) {
  data_->set(std::string(key), std::string(value));
  return *this;
}

View& View::optionalText(std::string_view key, std::string_view value) {
  return value.empty() ? flag(key, false) : text(key, value);
}

View& View::flag(std::string_view key, bool value) {
  data_->set(std::string(key), value ? mustache::data::type::bool_true : mustache::data::type::bool_false);
  return *this;
}

// Being text, a zero still opens a section; hiding it takes a flag.
View& View::number(std::string_view key, std::int64_t value) { return text(key, std::to_string(value)); }

View& View::object(std::string_view key, View value) {
  data_->set(std::string(key), std::move(*value.data_));
  return *this;
}

View& View::list(std::string_view key, std::vector<View> items) {
  mustache::data l(mustache::data::type::list);
  for (auto& item : items) l.push_back(std::move(*item.data_));
  data_->set(std::string(key), std::move(l));
  return *this;
}

std::string outsideLink(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "#";
  auto scheme = url.substr(0, colon);
  if (!platform::http::equalFold(scheme, "http") && !platform::http::equalFold(scheme, "https")) return "#";
  if (!url.substr(colon + 1).starts_with("//")) return "#";
  return std::string(url);
}

}  // namespace qrytide::dashboard
