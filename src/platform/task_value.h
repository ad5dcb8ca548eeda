// The one coroutine made for each value type when a Task<T> is run or
// spawned: it awaits the task and stores its value, so that running and
// spawning go through one compiled function for Task<void> instead of asio's
// spawn machinery made again for every type in every file.
//
// Marked a system header: the frame of a coroutine template gets fields named
// after the compiler's numbering of temporaries, which differs between files,
// and link-time optimisation would report the copies of one frame as
// different definitions (asio's own spawn coroutine is quiet for the same
// reason).
#pragma once
#pragma GCC system_header

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace qrytide::platform::detail {

template <class T>
boost::asio::awaitable<void> storeValue(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Awaits first, then yields the value it left in `value`.
template <class T>
boost::asio::awaitable<T> thenValue(boost::asio::awaitable<void> first, std::optional<T>* value) {
  co_await std::move(first);
  co_return **value;
}

}  // namespace qrytide::platform::detail
