// An HTTP reply as a test reads it off the wire: status, header, body
// (chunked bodies decoded) and the raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/cookie.h"
#include "platform/http/header.h"

namespace qrytide::testing {

struct RawReply {
  int status = 0;
  platform::http::Header header;
  std::string body;
  std::string raw;

  // The field's first value, "" when absent.
  std::string get(std::string_view key) const { return std::string(header.get(key)); }
  std::string location() const { return get("Location"); }
  // The cookie of that name the reply sets.
  std::optional<platform::http::Cookie> setCookie(std::string_view name) const;
};

// Parses raw bytes; a reply cut before its blank line has status 0.
RawReply parseReply(const std::string& raw);

}  // namespace qrytide::testing
