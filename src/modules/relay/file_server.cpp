/*
 * Answers requests from a web root in two steps: the path is looked up, then the reply is made
 * from that lookup. Serve runs both, while a caller that must choose first can call Find, test the
 * error and pass the same lookup to ServeFound. A failed lookup is not final, since the default
 * document may be sent in its place.
 */
#include "modules/relay/file_server.h"

#include "modules/trace/trace.h"

namespace qrytide::relay {

// The folder is built from the member, not the moved-from parameter, which relies on webRootPath_
// being declared before webRootDir_.
FileServer::FileServer(std::string webRootPath, std::string defaultDoc)
    : webRootPath_(std::move(webRootPath)),
      defaultDoc_(std::move(defaultDoc)),
      webRootDir_(webRootPath_) {}

Task<http::Lookup> FileServer::Find(std::string_view path) const {
  co_return co_await http::Lookup::of(webRootDir_, path);
}

Task<bool> FileServer::Opens(std::string_view path) const {
  auto found = co_await Find(path);
  co_return found.error() == nullptr;
}

Task<Served> FileServer::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  // Named apart from the co_await: g++ 12 mishandles temporaries in it.
  const std::string path = r->url.path;
  auto found = co_await Find(path);
  co_return co_await ServeFound(std::move(session), std::move(w), std::move(r), found);
}

Task<Served> FileServer::ServeFound(SessionPtr session, WriterPtr w, RequestPtr r, http::Lookup& found) {
  requireWriterAndRequest(Name(), w, r);
  const std::string path = r->url.path;
  trace::Infof("[file-server] request for resource '{}'", path);
  if (const auto* err = found.error()) {
    trace::Error(err->message());
    if (!defaultDoc_.empty()) {
      trace::Warnf("loading error document {} in place original request {}", defaultDoc_, path);
      auto docError = co_await http::sendDocument(*w, *r, webRootDir_, defaultDoc_, 200);
      // No error means the document went out, so returning here prevents a second reply; otherwise
      // control falls through to the original path's own error.
      if (!docError) co_return Served{ResponseSent, w, r};
      trace::Error(docError->message());
    }
  }
  // The file, or the status of the path's error (404 for a missing one).
  (void)co_await found.serve(*w, *r);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
