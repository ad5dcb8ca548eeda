// Data channels in memory, for two pools of this process that talk to each
// other (the local gateway's pair, and tests). A channel is two pipes joined
// by a copy task per direction, so a write of one frame completes before the
// far end reads: over a bare pipe, two pools that both announce their
// capabilities before reading would wait on each other for ever.
#pragma once

#include <utility>

#include "platform/loop.h"
#include "platform/stream.h"
#include "tunnel/pool.h"

namespace qrytide::tunnel {

// The two ends of one buffered in-memory channel. Closing either end closes
// the other.
std::pair<platform::StreamPtr, platform::StreamPtr> bufferedPipe(platform::Executor ex);

// Admits the two ends of one channel to two pools at once (each pool writes
// its capabilities before it reads), with their own read tasks; returns once
// both have been admitted or refused.
platform::Task<void> admitBoth(ConnPoolPtr first, platform::StreamPtr firstEnd, bool firstKeepAlive,
                               ConnPoolPtr second, platform::StreamPtr secondEnd);

}  // namespace qrytide::tunnel
