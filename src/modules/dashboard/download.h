// A file of the configuration's folder sent whole as a download (the log
// files, config.json).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/loop.h"

namespace qrytide::dashboard {

// Bytes read from the file on a worker per write to the visitor.
inline constexpr std::size_t kDownloadChunk = 64 << 10;

// Opens the file on a worker and streams its bytes with
// "Content-Disposition: attachment; filename=<name>;" and no content type of
// its own. The header is set only once the file is open: a file that cannot
// be opened is the error page with status 500 and the open's text.
platform::Task<platform::Status> sendAttachment(platform::http::ResponseWriter& w, std::string path,
                                                std::string_view filename);

}  // namespace qrytide::dashboard
