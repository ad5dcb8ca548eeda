// A response writer that records what a handler wrote, and a way to run a
// coroutine to its end on a private io_context, for handler tests.
#pragma once

#include "platform/http/request.h"
#include "support/async.h"

namespace qrytide::testing {

class ResponseRecorder : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void writeHeader(int status) override;
  platform::Task<platform::Status> write(std::span<const std::byte> data) override;
  platform::Task<platform::Status> flush() override;

  int code = 0;                       // 0 until a status is written
  platform::http::Header sentHeader;  // the header as it was at writeHeader
  std::string body;

 private:
  platform::http::Header header_;
};

// Runs the task on its own io_context until it finishes.
template <class T>
T runTask(platform::Task<T> task) {
  return runLoop(std::move(task));
}

}  // namespace qrytide::testing
