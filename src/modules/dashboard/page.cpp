/*
 * Answers questions about a page from its own fields and the borrowed Config, turning whatever is
 * absent (the error map, a rule, the configuration) into an empty or zero value, so callers need
 * no null test.
 */
#include "modules/dashboard/page.h"

namespace qrytide::dashboard {

bool Page::HasErrors() const { return Errors && !Errors->empty(); }

std::string Page::Error(std::string_view name) const {
  if (!Errors) return {};
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = Errors->find(name);
  return it == Errors->end() ? std::string() : it->second;
}

void Page::SetError(std::string_view name, std::string text) {
  if (!Errors) Errors.emplace();
  Errors->insert_or_assign(std::string(name), std::move(text));
}

wirlet::FwRuleList Page::Firewall() const {
  if (Http) return Http->Firewall;
  if (Port) return Port->Firewall;
  return {};
}

int Page::ReconnectInterval() const { return Config && Config->Reconnection ? Config->Reconnection->Interval : 0; }
int Page::ReconnectAttempts() const { return Config && Config->Reconnection ? Config->Reconnection->Attempts : 0; }
int Page::NetMonInterval() const { return Config ? Config->NetMonInterval : 0; }
int Page::UptimeInterval() const { return Config ? Config->UptimeInterval : 0; }
int Page::MaxUptimeFailure() const { return Config ? Config->MaxUptimeFailure : 0; }

std::string Page::LogPageString() const {
  switch (LogPage) {
    case 1: return "access";
    case 2: return "acme";
    case 3: return "debug";
    default: return {};
  }
}

// Index 0 becomes 1, which keeps the first row distinct from an absent value, given as 0.
std::int64_t Incr(std::optional<std::int64_t> value) { return value ? *value + 1 : 0; }

}  // namespace qrytide::dashboard
