#include "modules/relay/file_server.h"

#include "modules/trace/trace.h"

namespace qrytide::relay {

FileServer::FileServer(std::string webRootPath, std::string defaultDoc)
    : webRootPath_(std::move(webRootPath)),
      defaultDoc_(std::move(defaultDoc)),
      webRootDir_(webRootPath_),
      fs_(http::fileServer(webRootDir_)) {}

Task<std::optional<platform::Error>> FileServer::openError(std::string path) const {
  auto job = [dir = webRootDir_, path = std::move(path)]() -> std::optional<platform::Error> {
    auto f = dir.open(path);
    if (f) return std::nullopt;
    return std::move(f.error().error);
  };
  auto result = co_await platform::offload(std::move(job));
  if (!result) co_return result.error();
  co_return std::move(*result);
}

Task<bool> FileServer::Opens(std::string_view path) const {
  auto err = co_await openError(std::string(path));
  co_return !err;
}

Task<Served> FileServer::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  const std::string path = r->url.path;
  trace::Infof("[file-server] request for resource '{}'", path);
  if (auto err = co_await openError(path); !err) {
    (void)co_await fs_->serveHttp(*w, *r);
    co_return Served{ResponseSent, w, r};
  } else {
    trace::Error(err->message());
  }
  if (!defaultDoc_.empty()) {
    trace::Warnf("loading error document {} in place original request {}", defaultDoc_, path);
    auto docError = co_await http::sendDocument(*w, *r, webRootDir_, defaultDoc_, 200);
    if (!docError) co_return Served{ResponseSent, w, r};
    trace::Error(docError->message());
  }
  (void)co_await fs_->serveHttp(*w, *r);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
