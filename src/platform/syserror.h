// System call failures as errors with the lower-case texts that callers and
// logs expect: "no such file or directory", "open /x/a.log: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::platform {

// The errno value's text ("permission denied").
std::string errnoText(int err);
// "op path: text", the errno text kept as the cause.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace qrytide::platform
