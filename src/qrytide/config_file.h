// The configuration file's place on disk, shared by the command line's
// set-up and the dashboard's wizard: the folder it lives in and the
// ".backup" copy a new set-up moves the old file to.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error.h"

namespace qrytide {

// The file and its temporary (and its backup) hold the account key, the
// server key and rule secrets: readable by the owner only.
inline constexpr mode_t kConfigFileMode = 0600;

// The folder of the path, cleaned; "." for a bare file name.
std::string ConfigDirOf(const std::string& path);

// Makes sure the folder of the path exists, creating it and its missing
// parents (owner only: the file holds keys). A bare file name passes. A file
// in its place is the error "path is a file not a directory".
platform::Status checkDirToConfig(const std::string& path);

// Moves an existing file at path to path + ".backup", replacing an older
// backup; nothing when there is no such file. A failed move is the error
// "Error: could not backup existing configuration '<path>' to '<backup>'".
platform::Status backupExistingConfig(const std::string& path);

}  // namespace qrytide
