// The static files of the pages (style sheets, script, images): the embedded
// folder "htdocs", served at the root of the server by the file server's
// rules, gzipped to the browsers that take it.
#pragma once

#include "platform/error.h"
#include "platform/http/file_server.h"

namespace qrytide::dashboard {

// The embedded folder "htdocs" (the Dashboard's `assetsDir`).
platform::Result<platform::http::EmbeddedTree> assetsDir();
// The file server over it (the Dashboard's `assetsHandler`).
platform::http::HandlerPtr assetsHandler(platform::http::EmbeddedTree dir);

}  // namespace qrytide::dashboard
