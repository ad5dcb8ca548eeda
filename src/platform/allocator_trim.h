// The allocator keeps up to 16 MiB of freed memory for busy streams' buffers
// (loop.cpp); a process gone quiet after a burst should not go on holding it.
#pragma once

#include <functional>

#include "platform/loop.h"

namespace qrytide::platform {

// Every few seconds, on a worker, hands the allocator's free memory back to
// the system when there is enough of it. Runs until ex's loop stops.
void trimAllocatorPeriodically(Executor ex);

// Adds a step run on the trimming loop's thread before each trim: a cache of
// spare buffers that went unused since the last round frees them there.
void beforeAllocatorTrim(std::function<void()> release);

}  // namespace qrytide::platform
