// A connection whose first reads return bytes that were already read from it
// (the rest of a buffer that held a handshake reply), then read the
// connection itself. Writes, closing, addresses and deadlines go straight to
// the connection underneath.
//
//   auto [head, rest] = ...;                      // reply read with a buffer
//   StreamPtr channel = withPrefix(conn, rest);   // rest is read first
#pragma once

#include <string>

#include "platform/stream.h"

namespace qrytide::platform {

// `next` itself when `buffered` is empty.
StreamPtr withPrefix(StreamPtr next, std::string buffered);

}  // namespace qrytide::platform
