// FileServer: the terminal handler that serves a rule's web root, and the
// overlay check the reverse proxy asks before it sends a request upstream.
//
//   chain.Add(std::make_shared<relay::FileServer>("/srv/site", "index.html"));
//
//   // a proxy's web-root overlay, per request (the path opened once):
//   auto found = co_await overlay.Find(r->url.path);
//   if (!found.error()) co_return co_await overlay.ServeFound(session, w, r, found);
#pragma once

#include <string>
#include <string_view>

#include "modules/relay/relay.h"
#include "platform/http/file_server.h"

namespace qrytide::relay {

class FileServer final : public Handler {
 public:
  // `defaultDoc`: the document below the root served (status 200) in place
  // of a path that does not open; empty for none.
  explicit FileServer(std::string webRootPath, std::string defaultDoc = {});

  std::string_view Name() const override { return "file-server"; }
  // Serves the path from the folder (the static file server's rules: types,
  // index.html or a listing, ranges, conditional requests), or the default
  // document when the path does not open, or 404. Always ResponseSent.
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;

  // Whether the path (cleaned below the root) opens there, as a file or a
  // folder. Runs the open on the worker pool.
  Task<bool> Opens(std::string_view path) const;
  // The path looked up below the root (on the worker pool): opened once, to
  // be answered from by ServeFound.
  Task<http::Lookup> Find(std::string_view path) const;
  // Serve with the request's path already looked up.
  Task<Served> ServeFound(SessionPtr session, WriterPtr w, RequestPtr r, http::Lookup& found);

  const std::string& webRootPath() const { return webRootPath_; }
  const std::string& defaultDoc() const { return defaultDoc_; }

 private:
  std::string webRootPath_;
  std::string defaultDoc_;
  http::Dir webRootDir_;
};

}  // namespace qrytide::relay
