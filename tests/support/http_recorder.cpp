/*
 * Keeps a handler's response in memory: the first status wins, and a write or flush before one
 * counts as 200.
 */
#include "support/http_recorder.h"

namespace qrytide::testing {

void ResponseRecorder::writeHeader(int status) {
  if (code != 0) return;
  code = status;
  // A copy, so later changes to header() do not show in it.
  sentHeader = header_;
}

platform::Task<platform::Status> ResponseRecorder::write(std::span<const std::byte> data) {
  writeHeader(200);
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  co_return platform::ok();
}

platform::Task<platform::Status> ResponseRecorder::flush() {
  writeHeader(200);
  co_return platform::ok();
}

}  // namespace qrytide::testing
