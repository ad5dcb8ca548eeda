// The file server's rules that need no file: the conditional headers in the
// order RFC 7232 gives them, Last-Modified and 304 replies, and the pieces of
// a multipart/byteranges body. Used by file_server.cpp alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/file_server.h"

namespace qrytide::platform::http::detail {

using Seconds = std::chrono::sys_seconds;

// A condition's outcome: absent, met, failed.
enum class Cond { none, yes, no };

// If-Modified-Since for a GET or HEAD against the time (none: the zero time).
Cond checkIfModifiedSince(const Request& r, std::optional<Seconds> modtime);
// 304 with the body's own fields dropped.
void writeNotModified(ResponseWriter& w);
void setLastModified(ResponseWriter& w, std::optional<Seconds> modtime);
// True when the preconditions answered the request (304 or 412); `range` is
// the Range header still in force (If-Range may cancel it).
bool checkPreconditions(ResponseWriter& w, const Request& r, std::optional<Seconds> modtime, std::string& range);

// "bytes 0-4/26".
std::string contentRange(const ByteRange& ra, std::int64_t size);
// 60 random hexadecimal digits.
std::string randomBoundary();
// A part's opening, its header fields sorted, and the body's closing line.
std::string partHeader(bool first, const std::string& boundary, const ByteRange& ra, std::string_view ctype,
                       std::int64_t size);
std::string closingBoundary(const std::string& boundary);

}  // namespace qrytide::platform::http::detail
