// The in-memory connection pair: what one end writes, the other end reads.
//
// Unbuffered: a write completes only when the reader has taken all its bytes,
// and one read returns bytes of at most one write (a write larger than the
// reader's buffer is delivered over several reads). There is no half-close:
// closing either end gives the other end's reader EOF and its writer the
// closed error, while the closer's own operations get the closed error. Each
// end has its own read and write deadlines, which also reach an operation
// already waiting. Both ends report the address "pipe".
//
// Like every Stream, the ends are used on their loop thread only and must not
// outlive the loop's io_context. Operations honour Asio cancellation slots.
#pragma once

#include <utility>

#include "platform/stream.h"

namespace qrytide::platform {

// The address text both ends report.
inline constexpr std::string_view kPipeAddress = "pipe";

// Makes a connected pair of pipe ends on the executor.
std::pair<StreamPtr, StreamPtr> makePipe(Executor ex);

}  // namespace qrytide::platform
