// The event loop (one io_context on one thread), the worker pool for blocking
// work, and detached tasks whose failures are logged rather than lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/error.h"
#include "platform/task_value.h"

namespace qrytide::platform {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

namespace detail {

// Memory for coroutine frames: freed frames are kept by the thread, by size,
// and given to the next frame of that size instead of going back to the heap
// (Asio's own frame recycling is off, see CMakeLists.txt).
void* takeFrame(std::size_t size);
void giveFrame(void* p, std::size_t size) noexcept;

// The promise of every Task coroutine: Asio's own, with its frame from there.
template <class T>
struct RecycledFrame : asio::detail::awaitable_frame<T, Executor> {
  using Base = asio::detail::awaitable_frame<T, Executor>;
  static void* operator new(std::size_t size) { return takeFrame(size); }
  static void operator delete(void* p, std::size_t size) noexcept { giveFrame(p, size); }

  using Base::await_transform;
  // A coroutine awaited from here is handed this frame as Asio's own
  // promise, which it is.
  template <class U>
  auto await_transform(Task<U> task) const {
    struct Awaiter {
      Task<U> task;
      bool await_ready() const noexcept { return task.await_ready(); }
      void await_suspend(std::coroutine_handle<RecycledFrame> h) {
        task.await_suspend(std::coroutine_handle<Base>::from_promise(h.promise()));
      }
      U await_resume() { return task.await_resume(); }
    };
    return Awaiter{Base::await_transform(std::move(task))};
  }
};

}  // namespace detail
}  // namespace qrytide::platform

// Every Task coroutine takes its frame from the thread's kept frames (more
// specialised than Asio's own traits, which name its plain promise).
template <class T, class... Args>
struct std::coroutine_traits<qrytide::platform::Task<T>, Args...> {
  using promise_type = qrytide::platform::detail::RecycledFrame<T>;
};

namespace qrytide::platform {

// The one loop: an io_context kept alive by a work guard and run by a thread
// of its own between start() and stop().
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void start();
  // Ends the loop thread and waits for it; pending handlers stay parked until
  // the Loop is destroyed.
  void stop();

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }
  bool onLoopThread() const { return std::this_thread::get_id() == threadId_; }

  // Runs a coroutine on the started loop and blocks the calling thread (never
  // the loop's own) until it ends; an exception inside it is rethrown here.
  template <class T>
  T run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      runTask(std::move(task));
    } else {
      std::optional<T> value;
      runTask(detail::storeValue(std::move(task), &value));
      return std::move(*value);
    }
  }

 private:
  void runTask(Task<void> task);

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::thread::id threadId_;
};

// The process-wide pool that runs blocking work; made on first use.
asio::thread_pool& workerPool();
// Joins the worker pool (at process exit, after the loop has stopped).
void stopWorkerPool();

// The platform's standard logger: transport and helper notices go here. The
// sink defaults to standard error (also after setting an empty one); the
// command tree sets one that discards.
void setStdLogSink(std::function<void(std::string_view)> sink);
void stdLog(std::string_view line);

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class F>
using OffloadReturn = std::invoke_result_t<F&>;

template <class F>
using OffloadResult =
    std::conditional_t<IsResult<OffloadReturn<F>>::value, OffloadReturn<F>,
                       std::conditional_t<std::is_void_v<OffloadReturn<F>>, Status,
                                          Result<OffloadReturn<F>>>>;

// Counts the offloaded jobs that will post their result into one execution
// context. The context's destruction waits for them first (this service is
// made after the context's scheduler, so it shuts down before it): a worker
// never posts into a context that is gone, and the result it posts is
// destroyed with the context's other parked handlers.
class OffloadTracker : public asio::execution_context::service {
 public:
  using key_type = OffloadTracker;
  static inline asio::execution_context::id id;
  explicit OffloadTracker(asio::execution_context& ctx) : service(ctx) {}
  void begin();
  void end();

 private:
  void shutdown() override;
  std::mutex m_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

template <class F>
OffloadResult<F> invokeCatching(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<OffloadReturn<F>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  } catch (...) {
    return std::unexpected(Error("unknown failure in offloaded work"));
  }
}
}  // namespace detail

// Runs fn on the worker pool and resumes the awaiting coroutine on its own
// executor with fn's value, or its error. An exception thrown by fn becomes an
// Error; fn returning Result<T> is passed through as it is.
template <class F>
Task<detail::OffloadResult<F>> offload(F fn) {
  using R = detail::OffloadResult<F>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto& tracker = asio::use_service<detail::OffloadTracker>(
            asio::query(work.get_executor(), asio::execution::context));
        tracker.begin();
        asio::post(workerPool(), [fn = std::move(fn), handler = std::move(handler), work = std::move(work),
                                  &tracker]() mutable {
          // fn dies here, before the result is posted, and the work guard
          // travels with the result so it is released on the loop thread: the
          // worker touches nothing of the loop once the awaiting task resumes.
          R result = [&] {
            F local = std::move(fn);
            return detail::invokeCatching(local);
          }();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result),
                          work = std::move(work)]() mutable {
            std::move(handler)(std::move(result));
          });
          tracker.end();
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Starts a detached task. An exception escaping it, or a Status task ending in
// an error, is written to the standard logger under the task's name. onEnd,
// when given, runs after the task has ended (not when its loop is destroyed
// with the task still waiting).
void spawn(Executor ex, Task<void> task, std::string name, std::function<void()> onEnd = {});
void spawn(Executor ex, Task<Status> task, std::string name, std::function<void()> onEnd = {});

}  // namespace qrytide::platform
