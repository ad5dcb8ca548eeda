// The reply of the dashboard's JSON routes: one compact JSON value and a
// newline, status 200, no content type set by the handler (the server names
// one from the body). Failures travel inside the value, never as a status.
//
//   co_return co_await writeJSON(w, wirlet::BasicResponse{.Status = true});
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json.h"
#include "platform/loop.h"

namespace qrytide::dashboard {

namespace detail {
platform::Task<platform::Status> writeJSONText(platform::http::ResponseWriter& w, platform::Result<std::string> text);
}  // namespace detail

// A value without a JSON form is logged and answered with an empty body.
template <class T>
platform::Task<platform::Status> writeJSON(platform::http::ResponseWriter& w, const T& value) {
  return detail::writeJSONText(w, platform::json::marshal(value));
}

}  // namespace qrytide::dashboard
