// gzip streams (RFC 1952) inflated in memory, with zlib.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::platform {

// The data of a whole gzip stream. Fails with "gzip: invalid data" on a
// damaged or cut-off stream, and with "gzip: data over <limit> bytes" rather
// than hold more than the limit.
Result<std::string> gunzip(std::string_view stream, std::size_t limit);

}  // namespace qrytide::platform
