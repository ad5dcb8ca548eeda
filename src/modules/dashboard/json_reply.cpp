#include "modules/dashboard/json_reply.h"

#include "modules/trace/trace.h"

namespace qrytide::dashboard::detail {

platform::Task<platform::Status> writeJSONText(platform::http::ResponseWriter& w, platform::Result<std::string> text) {
  w.writeHeader(200);
  if (!text) {
    trace::Errorf("dashboard: {}", text.error().message());
    co_return platform::fail(text.error());
  }
  co_return co_await w.write(std::string_view(*text));
}

}  // namespace qrytide::dashboard::detail
