// What the dashboard's forms share: a posted field, the path segments after a route's
// prefix, the leading number of a form text, and the firewall rows that the
// HTTP and TCP rule pages post ("sequence_N", "action_N", "network_N") and
// show through the partial "firewall-traffic-edit"; the error page of a failed
// change and the edge server's side of one rule's change.
//
//   auto parts = params("/tunnel/tcp/update/", r.url.path);   // {"41001"}
//   auto rules = parseFwRules(r);                             // after parseMultipartForm
//   View v = pageView(page);
//   firewallRows(v, page);                                    // the partial's keys
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "modules/dashboard/page.h"
#include "modules/dashboard/view.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/loop.h"
#include "wirlet/rules.h"

namespace qrytide::api {
class APIResolver;
}

namespace qrytide::dashboard {

inline constexpr std::string_view kNoPrefix = "error leading path prefix not found";
inline constexpr std::string_view kInvalidAction = "invalid action value input";

// The parts of the path after the prefix, split at "/" with empty parts
// dropped (possibly none); kNoPrefix when the path does not start with it.
platform::Result<std::vector<std::string>> params(std::string_view prefix, std::string_view path);

// The first value of the field in the parsed form (body, then query), empty
// when absent.
std::string posted(const platform::http::Request& r, std::string_view key);

// The decimal integer the text starts with, after blanks and an optional
// sign; 0 when there is none or it does not fit an int.
int leadingInt(std::string_view text);

// True when the value is "on" in any case (a checked box).
bool checked(std::string_view value);

// The firewall rows of the posted form, from row 1 up to the first row whose
// "sequence_N" is empty, in row order, neither sorted nor renumbered. An
// action other than "allow" or "drop" fails with kInvalidAction, a network
// that is not CIDR with the parser's text; no rules then.
platform::Result<wirlet::FwRuleList> parseFwRules(const platform::http::Request& r);

// The keys of "firewall-traffic-edit": FwRows (FwRow, FwSequence, FwAllow,
// FwDrop, FwNetwork per row, numbered from 1 in list order) from
// page.Firewall(), and FirewallError, the message under "firewall".
void firewallRows(View& v, const Page& page);

// Logs the failure and answers with the error page showing it.
platform::Task<platform::Status> failPage(platform::http::ResponseWriter& w, int status, platform::Error error);

// The edge server's side of one rule's change: drop its relays (remove), or
// drop and make them again.
platform::Task<platform::Status> relayRule(api::APIResolver& resolver, bool remove, const wirlet::HttpServiceRule& rule);
platform::Task<platform::Status> relayRule(api::APIResolver& resolver, bool remove, const wirlet::PortServiceRule& rule);
platform::Task<platform::Status> relayRule(api::APIResolver& resolver, bool remove, const wirlet::PortMapRule& rule);

}  // namespace qrytide::dashboard
