// JSON on streams and files with the platform codec's default settings.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "platform/json.h"

namespace qrytide::vemo::json {

namespace detail {
// The text of the next JSON value on the stream, leaving what follows it
// unread; white space before it is skipped.
platform::Result<std::string> readValueText(std::istream& in);
platform::Status writeText(std::ostream& out, const std::string& text);
platform::Status writeFileInPlace(const std::string& path, const std::string& text);
}  // namespace detail

// Reads one JSON value from the stream into v; trailing data stays unread.
template <class T>
platform::Status Decode(std::istream& in, T& v) {
  QRY_TRY(auto text, detail::readValueText(in));
  return platform::json::decode(text, v);
}

// Writes v as compact JSON and a newline.
template <class T>
platform::Status Encode(std::ostream& out, const T& v) {
  QRY_TRY(auto text, platform::json::marshal(v));
  return detail::writeText(out, text);
}

// Writes v as tab-indented JSON and a newline into the file, created (0666
// before the umask) or truncated, without a temporary file.
// A value that cannot be encoded leaves the file empty.
template <class T>
platform::Status EncodePrettyFile(const std::string& path, const T& v) {
  auto text = platform::json::marshalIndent(v);
  QRY_CHECK(detail::writeFileInPlace(path, text ? *text + "\n" : std::string()));
  if (!text) return platform::fail(text.error());
  return platform::ok();
}

// Writes an encoded text to a new temporary file beside the path (0666 before
// the umask) and renames it over the file, so that a reader finds the old text
// or the new one, never a part of either. The temporary is removed on a failure.
platform::Status WriteFileReplacing(const std::string& path, const std::string& text);

}  // namespace qrytide::vemo::json
