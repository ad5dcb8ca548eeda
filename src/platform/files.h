// Blocking file-system helpers with the error texts callers and logs expect
// ("open /x/a.pem: permission denied"). Run them on the worker pool when
// called from the loop.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::platform {

// Creates the folder and any missing parents with the mode (before the
// umask); an existing folder is fine, an existing file in the way is not.
Status mkdirAll(const std::string& path, mode_t mode);

// Writes the bytes to the file, created with the mode (before the umask) or
// truncated, without a temporary file. An existing file keeps its mode.
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes the bytes to a fresh path + ".tmp" (created with the mode, before
// the umask) and renames it over the path, so that a reader sees the old bytes
// or the new ones, never a part. The folder must exist; a failure leaves the
// path as it was and no temporary file.
Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes a file only its owner may read (0600, its missing folders 0700)
// through a temporary file renamed into place, so that a reader sees the old
// bytes or the new ones, never a part.
Status writePrivateFile(const std::string& path, std::string_view bytes);

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> readFileIfPresent(const std::string& path);

}  // namespace qrytide::platform
