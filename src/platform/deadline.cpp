#include "platform/deadline.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace qrytide::platform::detail {

// A parallel group rather than awaitable operators: it reports which side
// ended first and waits for the other, so the op's own result is never lost.
// Both sides are bound to the loop's executor; a group's own handlers have none.
Task<bool> raceDeadline(Task<void> op, Deadline t, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, opError, slept] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::bind_executor(ex, asio::deferred)),
          clock.sleepUntil(t, {}, asio::bind_executor(ex, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (opError) std::rethrow_exception(opError);
  // A sleep ended by outside cancellation is no deadline.
  co_return order[0] == 1 && slept.has_value();
}

}  // namespace qrytide::platform::detail

namespace qrytide::platform {

Task<Status> withDeadline(Task<Status> op, Deadline t, Clock& clock) {
  return detail::raceResult(std::move(op), t, clock);
}

}  // namespace qrytide::platform
