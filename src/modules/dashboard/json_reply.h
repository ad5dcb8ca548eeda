// The reply of the dashboard's JSON routes: one compact JSON value and a
// newline, status 200, no content type set by the handler (the server names
// one from the body). Failures travel inside the value, never as a status.
//
//   SubdomainRequest request;
//   if (!co_await readJSON(r, request)) co_return co_await writeFailure(w, "invalid request");
//   co_return co_await writeSuccess(w);
#pragma once

#include <string>
#include <string_view>

#include "modules/api/reply.h"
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

// A BasicResponse with all three keys: status false and the error, or status
// true and the message.
platform::Task<platform::Status> writeFailure(platform::http::ResponseWriter& w, std::string_view error);
// The same with the error's text.
platform::Task<platform::Status> writeFailure(platform::http::ResponseWriter& w, const platform::Error& error);
platform::Task<platform::Status> writeSuccess(platform::http::ResponseWriter& w, std::string_view message = {});

// Decodes the first JSON value of the request's body (read within the API's
// bounds of size and time) into the record.
template <class T>
platform::Task<platform::Status> readJSON(platform::http::Request& r, T& value) {
  if (!r.body) co_return platform::fail("EOF");
  co_return co_await api::jsonDecode(*r.body, value);
}

}  // namespace qrytide::dashboard
