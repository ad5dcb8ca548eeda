// Starting a program that runs on its own beside this process and is never
// waited for (a quick runner's --exec child).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace qrytide::platform {

// Starts argv[0], looked up in PATH when it holds no "/", with the rest as
// its arguments and this process's environment. Its standard input, output
// and error are on /dev/null, every signal has its default action, its mask
// is empty and it inherits no other descriptor. A program not found in PATH
// fails with `exec: "name": executable file not found in $PATH`; a failed
// start with "fork/exec path: text".
Result<pid_t> spawnDetached(const std::vector<std::string>& argv);

}  // namespace qrytide::platform
