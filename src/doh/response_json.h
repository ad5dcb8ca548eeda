// Reading the resolver's JSON answer into a Response.
#pragma once

#include <string_view>

#include "doh/response.h"
#include "platform/error.h"

namespace qrytide::doh {

// Keys match exactly, else without regard to case; unknown keys are ignored
// and null leaves a field as it is. A wrong JSON type or an integer outside
// 32 bits fails the whole answer.
platform::Result<Response> decodeResponse(std::string_view body);

}  // namespace qrytide::doh
