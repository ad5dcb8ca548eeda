// Files built into the binary: cmake/embed.cmake turns each listed file into a
// byte array at build time and generates a function returning the set, e.g.
//   std::span<const platform::EmbeddedFile> relay::pageFiles();   // generated
//   auto page = platform::findEmbedded(relay::pageFiles(), "helloworld.html");
// A set embedded with GZIP holds each file's gzip stream; `contents` gives the
// file itself.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::platform {

struct EmbeddedFile {
  std::string_view path;  // relative to the folder it was embedded from, "/"-separated
  std::string_view data;  // the stored bytes: the file, or its gzip stream when `gzip`
  bool gzip = false;
  std::size_t size = 0;   // the file's own size
};

// The stored bytes of the file at the path.
inline std::optional<std::string_view> findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

// The file's own bytes, inflated when it is stored compressed.
Result<std::string> contents(const EmbeddedFile& file);

}  // namespace qrytide::platform
