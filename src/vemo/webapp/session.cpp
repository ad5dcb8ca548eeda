/*
 * Keeps a session's named values as std::any, so each reader must ask for the type that was
 * stored.
 */
#include "platform/loop.h"
#include "vemo/webapp/webapp.h"

#include <fmt/format.h>

namespace qrytide::vemo::webapp {

std::any Session::Get(std::string_view key) const {
  auto it = parameters_.find(key);
  return it == parameters_.end() ? std::any() : it->second;
}

// The flag separates a stored empty string from a missing or wrongly typed value; only the wrong
// type is logged.
std::pair<std::string, bool> Session::GetString(std::string_view key) const {
  auto it = parameters_.find(key);
  if (it == parameters_.end()) return {"", false};
  // The pointer form of any_cast gives null on a mismatch instead of throwing.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return {*s, true};
  platform::stdLog(fmt::format("session value for '{}' is not a string\n", key));
  return {"", false};
}

void Session::Set(std::string key, std::any value) { parameters_[std::move(key)] = std::move(value); }

void Session::Erase(std::string_view key) {
  if (auto it = parameters_.find(key); it != parameters_.end()) parameters_.erase(it);
}

}  // namespace qrytide::vemo::webapp
