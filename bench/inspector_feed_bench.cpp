// Captures per second through an inspected rule (the inspector's capture
// step, then a handler that answers a short text) on one loop thread, loaded
// by `wrk` with keep-alive and 32 connections, one run each: without live
// feeds, with three feeds that read every event, and with those three and
// one that never reads (dropped at its write limit or its backlog). Counters:
// the three rates and the ratios to the run without feeds.
//
//   NINJA_TARGETS=inspector_feed_bench scripts/build release && build/release/bench/inspector_feed_bench
//
// Needs `wrk` on PATH; the run is skipped without it.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <map>

#include "bench_tools.h"
#include "modules/inspector/inspector.h"
#include "platform/http/server.h"
#include "platform/pipe.h"
#include "platform/tcp.h"
#include "qrytide/config.h"

namespace {

using namespace qrytide;
using namespace qrytide::platform;
using namespace qrytide::bench;

constexpr auto kRunFor = "3s";

class Hello final : public relay::Handler {
 public:
  std::string_view Name() const override { return "hello"; }
  Task<relay::Served> Serve(relay::SessionPtr, relay::WriterPtr w, relay::RequestPtr r) override {
    w->header().set("Content-Type", "text/plain");
    (void)co_await w->write(std::string_view("hello\n"));
    co_return relay::Served{relay::ResponseSent, w, r};
  }
};

std::shared_ptr<http::Server> inspectedRule(Executor ex) {
  auto chain = std::make_shared<relay::Chain>();
  chain->Add(std::make_shared<inspector::Relay>(nullptr));
  chain->Add(std::make_shared<Hello>());
  auto sessions = std::make_shared<std::map<std::string, relay::SessionPtr>>();
  return http::Server::make(ex, http::handlerFunc([chain, sessions](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    auto& s = (*sessions)[r.remoteAddr];
    if (!s) s = std::make_shared<relay::Session>(1, "tcp:bench.test:80", r.remoteAddr);
    co_await chain->Serve(s, w, r);
    co_return ok();
  }));
}

// A feed subscriber on a pipe; its other end read to the end unless stalled.
Task<StreamPtr> subscribe(bool read) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ends = makePipe(ex);
  StreamPtr mine = ends.first;
  StreamPtr theirs = ends.second;
  if (read) {
    spawn(ex, [](StreamPtr s) -> Task<void> {
      std::string buf(1 << 16, '\0');
      while (co_await s->read(std::as_writable_bytes(std::span(buf)))) {
      }
    }(theirs), "bench feed");
  }
  co_await inspector::Broadcaster.Subscribe(mine);
  co_return theirs;
}

void BM_CapturesWithAndWithoutFeeds(benchmark::State& state) {
  if (!onPath("wrk")) {
    state.SkipWithError("wrk not installed");
    return;
  }
  setStdLogSink([](std::string_view) {});
  DefaultConfig().DirPath = scratch();
  if (!inspector::Init()) {
    state.SkipWithError("no inspector folders");
    return;
  }
  for (auto _ : state) {
    Loop loop;
    loop.start();
    auto server = inspectedRule(loop.executor());
    auto listener = listenTcp(loop.executor(), "127.0.0.1:0");
    if (!listener) {
      state.SkipWithError(listener.error().message().c_str());
      return;
    }
    std::shared_ptr<TcpListener> l = std::move(*listener);
    const std::string url = fmt::format("http://127.0.0.1:{}/", l->port());
    spawn(loop.executor(), server->serve(l), "bench rule");

    std::vector<StreamPtr> feeds;
    auto measure = [&](int reading, bool stalled) {
      (void)loop.run(inspector::Reset());
      for (int i = 0; i < reading; ++i) feeds.push_back(loop.run(subscribe(true)));
      if (stalled) feeds.push_back(loop.run(subscribe(false)));
      double rate = wrk(url, kRunFor);
      for (auto& f : feeds) loop.run([](StreamPtr s) -> Task<void> {
        (void)s->close();
        co_return;
      }(f));
      feeds.clear();
      // The next event drops the closed feeds.
      loop.run([]() -> Task<void> {
        inspector::Event last;
        last.Type = "init";
        co_await inspector::Broadcaster.Send(last);
      }());
      return rate;
    };
    const double none = measure(0, false);
    const double three = measure(3, false);
    const double stalled = measure(3, true);
    (void)loop.run(inspector::Reset());
    loop.run([](std::shared_ptr<http::Server> s) -> Task<void> {
      s->close();
      co_return;
    }(server));
    loop.stop();
    state.counters["no_feed_rps"] = none;
    state.counters["three_feeds_rps"] = three;
    state.counters["stalled_feed_rps"] = stalled;
    state.counters["three_feeds_ratio"] = none > 0 ? three / none : 0;
    state.counters["stalled_feed_ratio"] = none > 0 ? stalled / none : 0;
  }
  inspector::Close();
}
BENCHMARK(BM_CapturesWithAndWithoutFeeds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
