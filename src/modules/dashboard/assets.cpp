/*
 * Cuts the embedded static files down to their htdocs folder and wraps that tree in a file server
 * handler.
 */
#include "modules/dashboard/assets.h"

#include "modules/dashboard/templates.h"

namespace qrytide::dashboard {

platform::Result<platform::http::EmbeddedTree> assetsDir() {
  return platform::http::EmbeddedTree(staticFiles()).sub("htdocs");
}

platform::http::HandlerPtr assetsHandler(platform::http::EmbeddedTree dir) {
  return platform::http::fileServer(std::move(dir));
}

}  // namespace qrytide::dashboard
