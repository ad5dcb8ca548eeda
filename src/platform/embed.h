// Files built into the binary: cmake/embed.cmake turns each listed file into a
// byte array at build time and generates a function returning the set, e.g.
//   std::span<const platform::EmbeddedFile> relay::pageFiles();   // generated
//   auto page = platform::findEmbedded(relay::pageFiles(), "helloworld.html");
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qrytide::platform {

struct EmbeddedFile {
  std::string_view path;  // relative to the folder it was embedded from, "/"-separated
  std::string_view data;
};

inline std::optional<std::string_view> findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace qrytide::platform
