// Racing an operation against a deadline. The operation is cancelled (Asio
// terminal cancellation) when the deadline comes first, and always awaited
// to its end, so nothing it started outlives the call. It must end promptly
// when cancelled: every wait of the loop primitives does, and so do sockets,
// timers and Stream implementations.
#pragma once

#include <optional>

#include "platform/clock.h"

namespace qrytide::platform {

namespace detail {
// Runs op until it ends, cancelling it when the clock reaches t; true when the
// deadline came first. An exception of op is rethrown.
Task<bool> raceDeadline(Task<void> op, Deadline t, Clock& clock);

template <class R>
Task<void> storeResult(Task<R> op, std::optional<R>& out) {
  out.emplace(co_await std::move(op));
}

template <class R>
Task<R> raceResult(Task<R> op, Deadline t, Clock& clock) {
  if (t == kNoDeadline) co_return co_await std::move(op);
  if (clock.now() >= t) co_return R(std::unexpected(TimeoutError()));
  std::optional<R> out;
  bool late = co_await raceDeadline(storeResult(std::move(op), out), t, clock);
  if (late && !out->has_value()) co_return R(std::unexpected(TimeoutError()));
  co_return std::move(*out);
}
}  // namespace detail

// The result of op (a Task of Result<T> or Status), or TimeoutError() when the
// deadline passed first and op, cancelled, failed. A success wins even when it
// arrives after the deadline (bytes already read are never dropped). A
// deadline already passed fails at once without starting op; kNoDeadline just
// runs it.
template <class R>
Task<R> withDeadline(Task<R> op, Deadline t, Clock& clock = steadyClock()) {
  return detail::raceResult(std::move(op), t, clock);
}

// The Status form, compiled once in deadline.cpp. A coroutine template
// compiled in several files gets a frame type in each whose fields are named
// after that file's temporaries, and link-time optimisation reports the
// copies as different definitions of one type; callers in several files use
// this one.
Task<Status> withDeadline(Task<Status> op, Deadline t, Clock& clock = steadyClock());

// withDeadline with the deadline d from now.
template <class R>
Task<R> withTimeout(Task<R> op, Clock::duration d, Clock& clock = steadyClock()) {
  return withDeadline(std::move(op), clock.after(d), clock);
}

}  // namespace qrytide::platform
