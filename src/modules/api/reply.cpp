#include "modules/api/reply.h"

#include "platform/output.h"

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
  co_return co_await platform::http::readAll(body, kMaxRequestBody);
}

}  // namespace qrytide::api::detail
