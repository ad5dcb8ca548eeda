/*
 * Sends a marshalled value, or the error from marshalling it, as a 200 reply. The failure and
 * success helpers fill a wirlet::BasicResponse and hand it to writeJSON, which marshals it and
 * ends in writeJSONText.
 */
#include "modules/dashboard/json_reply.h"

#include "modules/trace/trace.h"
#include "wirlet/session.h"

namespace qrytide::dashboard {

namespace detail {

platform::Task<platform::Status> writeJSONText(platform::http::ResponseWriter& w, platform::Result<std::string> text) {
  // The status is set before the text is looked at, so a marshalling error leaves as 200 too; the
  // caller sees that error in the returned Status.
  w.writeHeader(200);
  if (!text) {
    trace::Errorf("dashboard: {}", text.error().message());
    co_return platform::fail(text.error());
  }
  co_return co_await w.write(std::string_view(*text));
}

}  // namespace detail

// Replies are named locals: GCC 12 frees a braced temporary of a co_await
// expression that it never owned.
platform::Task<platform::Status> writeFailure(platform::http::ResponseWriter& w, std::string_view error) {
  const wirlet::BasicResponse reply{.Error = std::string(error)};
  co_return co_await writeJSON(w, reply);
}

platform::Task<platform::Status> writeFailure(platform::http::ResponseWriter& w, const platform::Error& error) {
  const wirlet::BasicResponse reply{.Error = error.message()};
  co_return co_await writeJSON(w, reply);
}

platform::Task<platform::Status> writeSuccess(platform::http::ResponseWriter& w, std::string_view message) {
  const wirlet::BasicResponse reply{.Status = true, .Message = std::string(message)};
  co_return co_await writeJSON(w, reply);
}

}  // namespace qrytide::dashboard
