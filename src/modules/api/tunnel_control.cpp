// Start, shut down and restart the service tunnel.
#include "modules/api/reply.h"
#include "modules/api/runtime_impl.h"
#include "modules/trace/trace.h"
#include "wirlet/session.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

// Turns the outcome of a tunnel call into the JSON reply: Status is true on success, and a failure
// is logged and its message sent in Error. The handler itself still returns ok, since the body
// already carries the failure.
Task<Status> answer(http::ResponseWriter& w, const Status& outcome) {
  wirlet::BasicResponse reply{.Status = outcome.has_value()};
  if (!outcome) {
    trace::Error(outcome.error().message());
    reply.Error = outcome.error().message();
  }
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

Status noService() { return platform::fail("invalid (nil) service.Tunnel pointer"); }

}  // namespace

Task<Status> tunStart(const Collaborators& parts, http::ResponseWriter& w, http::Request&) {
  const Status st = parts.tunService ? parts.tunService->Start() : noService();
  co_return co_await answer(w, st);
}

Task<Status> tunShutdown(const Collaborators& parts, http::ResponseWriter& w, http::Request&) {
  // The fallback is set first and stands when there is no tunnel service, so that case takes the
  // same path through answer as a shutdown that failed.
  Status st = noService();
  if (parts.tunService) st = co_await parts.tunService->Shutdown();
  co_return co_await answer(w, st);
}

Task<Status> tunRestart(const Collaborators& parts, http::ResponseWriter& w, http::Request&) {
  Status st = noService();
  if (parts.tunService) st = co_await parts.tunService->Restart();
  co_return co_await answer(w, st);
}

}  // namespace qrytide::api
