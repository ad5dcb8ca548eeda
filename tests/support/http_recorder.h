// A response writer that records what a handler wrote, for handler tests
// (support/async.h runs them: runLoop).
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

}  // namespace qrytide::testing
