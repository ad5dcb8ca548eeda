// Taking the client executable out of a downloaded release archive. Used by
// Software::UnpackBinary; kept apart so tests can feed archives directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::quarrytide {

// An executable taken out of an archive: its name (the entry's last path
// element) and its bytes.
struct Executable {
  std::string name;
  std::string contents;
};

// The largest executable taken out of an archive; a larger entry is refused
// rather than inflated into memory.
inline constexpr std::size_t kMaxExecutableSize = std::size_t{512} << 20;

// The first entry of a zip archive whose last path element is "qrytide.exe".
platform::Result<Executable> unpackZip(std::string_view archive);
// The first regular file of a gzip-compressed tar archive whose last path
// element is "qrytide".
platform::Result<Executable> unpackTarGz(std::string_view archive);

}  // namespace qrytide::quarrytide
