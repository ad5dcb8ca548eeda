// What the two sign-in gates share; for the relay's own files.
#pragma once

#include <string>

#include "modules/relay/pages.h"
#include "qrytide/config.h"
#include "platform/clock.h"
#include "platform/http/request.h"

namespace qrytide::relay {

// The page as text/html.
platform::Task<void> writeGatePage(platform::http::ResponseWriter& w, GatePage page, const GateView& view,
                                   int status = 200);
// A refused attempt: the page with the refusal as its notice, status 429 and
// Retry-After.
platform::Task<void> writeRefusedPage(platform::http::ResponseWriter& w, GatePage page, GateView view,
                                      platform::Clock::duration wait);
// Whether the candidate matches the password-hash text; a text that does
// not parse matches nothing. The derivation runs on the worker pool.
platform::Task<bool> verifyHash(std::string hashText, std::string candidate);
// The rule; a null one throws "<handler>: nil rule".
const wirlet::HttpServiceRule& ruleOf(const HttpRule& rule, std::string_view handler);

}  // namespace qrytide::relay
