// The web-session table under a flood of cookie-less requests, as a visitor
// without a cookie makes one session per request: the cost of one new session
// in a full table, and how many of the signed-in sessions the flood leaves
// ("signed_in_kept" of "signed_in").
#include <benchmark/benchmark.h>

#include <vector>

#include "support/http_recorder.h"
#include "vemo/webapp/webapp.h"

namespace {

namespace http = qrytide::platform::http;
namespace webapp = qrytide::vemo::webapp;

constexpr int kSignedIn = 100;

webapp::SessionPtr request(webapp::Store& store, const webapp::SessionPtr& cookie = nullptr) {
  auto r = http::Request::make("HEAD", "http://site.test/").value();
  if (cookie) r.header.add("Cookie", webapp::CookieName() + "=" + cookie->ID);
  qrytide::testing::ResponseRecorder w;
  return store.StartSession(&w, &r);
}

webapp::SessionPtr signIn(webapp::Store& store) {
  auto r = http::Request::make("POST", "http://site.test/auth").value();
  qrytide::testing::ResponseRecorder w;
  auto s = store.SignIn(store.StartSession(&w, &r), &w, &r);
  s->Set("Auth", std::string("true"));
  return s;
}

// The flood is the table's size plus 1000 requests, as in the measured attack
// (51 000 HEAD requests against 50 000 places).
void BM_CookielessFloodAfterSignIns(benchmark::State& state) {
  std::int64_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = webapp::Store::make();
    store->SetDomain("site.test");
    std::vector<webapp::SessionPtr> signedIn;
    for (int i = 0; i < kSignedIn; ++i) signedIn.push_back(signIn(*store));
    state.ResumeTiming();
    for (std::size_t i = 0; i < webapp::kMaxSessions + 1000; ++i) benchmark::DoNotOptimize(request(*store));
    state.PauseTiming();
    kept = 0;
    for (const auto& s : signedIn) kept += request(*store, s) == s;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(webapp::kMaxSessions + 1000));
  state.counters["signed_in"] = kSignedIn;
  state.counters["signed_in_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CookielessFloodAfterSignIns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
