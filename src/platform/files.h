// Blocking file-system helpers with the error texts callers and logs expect
// ("open /x/a.pem: permission denied"). Run them on the worker pool when
// called from the loop.
#pragma once

#include <sys/types.h>

#include <expected>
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

// The step of a replace-by-rename that failed, for callers that word each
// step's failure their own way.
enum class ReplaceStep { create, write, sync, rename };
struct ReplaceFailure {
  ReplaceStep step;
  Error error;
};

// Writes the bytes to a new temporary file beside the path and renames it over
// the path, so that a reader sees the old bytes or the new ones, never a part.
// The temporary has a name of its own (path + ".tmp-" and random letters) and
// is created exclusively, never through a link, with the mode (before the
// umask), then written and flushed to storage. The folder must exist; a
// failure leaves the path as it was and no temporary file. Errors name the
// temporary ("open /x/c.json.tmp-k2j4xq9a: no such file or directory",
// "rename /x/c.json.tmp-k2j4xq9a /x/c.json: is a directory").
std::expected<void, ReplaceFailure> replaceFileSteps(const std::string& path, std::string_view bytes, mode_t mode);
// replaceFileSteps with the failed step's error as it is.
Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes a file only its owner may read (0600, its missing folders 0700)
// through a temporary file renamed into place, so that a reader sees the old
// bytes or the new ones, never a part.
Status writePrivateFile(const std::string& path, std::string_view bytes);

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> readFileIfPresent(const std::string& path);

}  // namespace qrytide::platform
