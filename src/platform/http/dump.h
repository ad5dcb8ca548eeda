// A request written in HTTP/1.1 wire form for logs: request line, Host,
// headers sorted by key, blank line, body. Reading the body replaces it with
// an in-memory copy, so the request can still be served afterwards.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace qrytide::platform::http {

// Values of the headers named in `omit` are written as "[omitted]".
Task<Result<std::string>> dumpRequest(Request& r, bool withBody,
                                      std::initializer_list<std::string_view> omit = {});

}  // namespace qrytide::platform::http
