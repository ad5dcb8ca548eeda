// Short replies with the bodies the peers' HTTP stack writes: redirects,
// plain-text errors, not-found; status texts and content-type sniffing.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace qrytide::platform::http {

// "OK", "Moved Permanently", ...; empty for an unknown code.
std::string_view statusText(int code);

// Location set (a relative target is resolved against the request path and
// cleaned, a trailing "/" kept); a GET gets the body
// "<a href=\"/x\">Moved Permanently</a>.\n\n" unless a Content-Type was set.
Task<Status> redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// "text\n" as text/plain with X-Content-Type-Options: nosniff.
Task<Status> error(ResponseWriter& w, std::string_view text, int code);
// error(w, "404 page not found", 404).
Task<Status> notFound(ResponseWriter& w);

HandlerPtr notFoundHandler();
HandlerPtr redirectHandler(std::string url, int code);

// The MIME type of a body from its first bytes (at most 512 are looked at):
// "text/html; charset=utf-8", "image/png", ... or "application/octet-stream"
// (static text).
std::string_view detectContentType(std::string_view data);

// "&<>\"'" escaped for HTML text.
std::string htmlEscape(std::string_view s);

}  // namespace qrytide::platform::http
