// The metrics writer of the service tunnel.
#include "modules/service/tunnel.h"

namespace qrytide::service {

// Runs from Start until the cancellation. The writing of "metrics.json" at
// every interval is not in place yet: the task only waits.
platform::Task<void> Tunnel::saveMetrics(platform::CancelToken ctx) {
  platform::Event never;
  (void)co_await never.wait(std::move(ctx));
}

}  // namespace qrytide::service
