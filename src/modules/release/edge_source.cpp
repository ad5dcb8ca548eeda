/*
 * Lets a blocking caller use the coroutine-based release call of the edge session. The returned
 * function spawns the call on the loop, blocks on a future until it finishes, and copies the
 * records into the configuration side's Software type. Another thread must be running the loop
 * meanwhile, or the wait does not end.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>

#include "modules/release/release.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::release {

namespace asio = boost::asio;
using platform::Result;
using platform::Task;
using quarrytide::Software;

namespace {

// The client pointer is a by-value parameter, so it stays in the coroutine frame until the call
// has finished.
Task<Result<std::vector<wirlet::Software>>> askEdge(wirlet::client::TunnelPtr client) {
  co_return co_await client->ClientReleases();
}

Software copied(const wirlet::Software& r) {
  return Software{.ID = r.ID,
                  .Created = r.Created,
                  .Modified = r.Modified,
                  .Latest = r.Latest,
                  .Active = r.Active,
                  .Package = r.Package,
                  .Version = r.Version,
                  .Filename = r.Filename,
                  .Kind = r.Kind,
                  .OS = r.OS,
                  .Arch = r.Arch,
                  .FileSize = r.FileSize,
                  .Hash = r.Hash,
                  .URL = r.URL};
}

bool onThreadOf(const platform::Executor& loop) {
  // target gives null when the executor wraps another type, and the answer is then false.
  auto* ex = loop.target<asio::io_context::executor_type>();
  return ex != nullptr && ex->running_in_this_thread();
}

}  // namespace

EdgeReleaseSource EdgeSessionReleases(platform::Executor loop) {
  return [loop]() -> Result<std::vector<Software>> {
    // Looked up on each call, so a source made before a session started, or kept across sessions,
    // uses the current client.
    auto client = wirlet::client::DefaultClient();
    if (!client) return platform::fail("wirlet client is invalid (nil)");
    if (onThreadOf(loop)) return platform::fail("edge session releases cannot be waited for on the loop thread");
    Result<std::vector<wirlet::Software>> got;
    try {
      // get() rethrows what escaped the coroutine, hence the try block; failures returned as a
      // Result arrive in got.
      got = asio::co_spawn(loop, askEdge(std::move(client)), asio::use_future).get();
    } catch (const std::exception& e) {
      return platform::fail(e.what());
    }
    if (!got) return std::unexpected(got.error());
    std::vector<Software> out;
    out.reserve(got->size());
    for (const auto& r : *got) out.push_back(copied(r));
    return out;
  };
}

}  // namespace qrytide::release
