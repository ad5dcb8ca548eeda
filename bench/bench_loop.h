// The event loop the benchmarks of one binary share: started on first use and
// kept for the process, since benchmarks run to exit.
#pragma once

#include "platform/loop.h"

namespace qrytide::bench {

inline platform::Loop& loop() {
  static platform::Loop* l = [] {
    auto* made = new platform::Loop;
    made->start();
    return made;
  }();
  return *l;
}

}  // namespace qrytide::bench
