// The JSON files of the command line: the configuration and the policy.
// Files are created readable by their owner only: they hold keys.
#pragma once

#include <istream>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/error.h"
#include "platform/json.h"
#include "vemo/encoding/json/json.h"

namespace qrytide::commands {

namespace detail {
platform::Result<std::string> readFile(const std::string& path);
// Creates or truncates the file (0600) and writes the bytes.
platform::Status writeFile(const std::string& path, const std::string& bytes);
// The configuration's safe writer, with open and write failures unwrapped.
platform::Status replaceFile(const std::string& path, const std::string& bytes);
}  // namespace detail

// Reads one JSON value from the stream into the value, replacing the keys
// the value holds and keeping the others.
template <class T>
platform::Status Decode(std::istream& in, T& v) {
  return vemo::json::Decode(in, v);
}

// Decode of the file's content; an open failure is returned as it is.
template <class T>
platform::Status DecodeFile(const std::string& path, T& v) {
  QRY_TRY(auto text, detail::readFile(path));
  std::istringstream in(std::move(text));
  return Decode(in, v);
}

// Compact JSON and a line break.
template <class T>
platform::Status Encode(std::ostream& out, const T& v) {
  return vemo::json::Encode(out, v);
}

// Creates or truncates the file and writes the value with Encode.
template <class T>
platform::Status EncodeFile(const std::string& path, const T& v) {
  return detail::writeFile(path, platform::json::encode(v));
}

// Writes the value, tab-indented with a line break, to a new temporary file
// beside the path, flushes it to storage and renames it over the path: the old file stays
// whole until the new one replaces it.
template <class T>
platform::Status EncodePrettyFile(const std::string& path, const T& v) {
  return detail::replaceFile(path, platform::json::encodeIndent(v) + "\n");
}

// Writes the process-wide configuration to the configuration path with
// EncodePrettyFile; a failure prints "Error: %s\n" and ends the process with
// status 1. For the commands that edit the file and do nothing after.
void saveConfigOrExit();

}  // namespace qrytide::commands
