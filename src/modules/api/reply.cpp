#include "modules/api/reply.h"

#include "platform/deadline.h"
#include "platform/output.h"
#include "platform/sync.h"

namespace qrytide::api::detail {

using platform::Status;
using platform::Task;

Task<Status> writeJson(platform::http::ResponseWriter& w, platform::Result<std::string> text, int status) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Close", "true");
  Status st = text ? Status{} : platform::fail(text.error());
  if (st) {
    w.writeHeader(status);
    st = co_await w.write(*text);
  }
  if (!st) platform::print("Error: error writing response - {}\n", st.error().message());
  co_return st;
}

Task<platform::Result<std::string>> readBody(platform::http::Body& body) {
  // For every server of the process: all of them run on the one loop.
  static platform::Semaphore reading(kBodiesAtOnce);
  QRY_CO_CHECK(co_await reading.acquire());
  struct Turn {
    ~Turn() { reading.release(); }
  } turn;
  // A body sent slowly gives its turn up after kBodyReadTime.
  co_return co_await platform::withTimeout(platform::http::readAll(body, kMaxRequestBody), kBodyReadTime);
}

}  // namespace qrytide::api::detail
