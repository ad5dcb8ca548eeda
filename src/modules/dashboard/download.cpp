/*
 * Streams one file to the visitor as an attachment, a chunk at a time, with file access on a
 * worker and each write awaited before the next read.
 */
#include "modules/dashboard/download.h"

#include <memory>

#include "modules/dashboard/log_file.h"
#include "modules/dashboard/render.h"

namespace qrytide::dashboard {

platform::Task<platform::Status> sendAttachment(platform::http::ResponseWriter& w, std::string path,
                                                std::string_view filename) {
  const std::string disposition = "attachment; filename=" + std::string(filename) + ";";
  auto open = [path = std::move(path)] { return LogFile::open(path); };
  auto opened = co_await platform::offload(std::move(open));
  if (!opened) co_return co_await serveErrorEx(w, 500, opened.error().message());
  w.header().set("Content-Disposition", disposition);
  // Each read job holds its own reference, so the file outlives a job still on the worker.
  auto file = std::make_shared<LogFile>(std::move(*opened));
  for (;;) {
    auto read = [file] { return file->read(kDownloadChunk); };
    auto chunk = co_await platform::offload(std::move(read));
    // The header is already set and bytes may have gone out, so a failed read ends the reply with
    // an error status, not an error page.
    if (!chunk) co_return platform::fail(chunk.error());
    if (chunk->empty()) co_return platform::ok();
    QRY_CO_CHECK(co_await w.write(std::string_view(*chunk)));
  }
}

}  // namespace qrytide::dashboard
