#include "platform/jose/keyset.h"

#include <boost/asio/this_coro.hpp>

#include "platform/jose/jose_impl.h"
#include "platform/sync.h"

namespace qrytide::platform::jose {

namespace {

// A JWKS reply larger than this is not a key set.
constexpr std::size_t kMaxKeySetBytes = 1 << 20;

}  // namespace

Result<std::vector<Jwk>> parseKeySet(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return fail(Error::wrap("jose: malformed key set", doc.error()));
  auto keys = detail::member(doc->root(), "keys");
  if (!keys || keys->kind() != json::Node::Kind::array) return fail("jose: key set has no \"keys\" list");
  std::vector<Jwk> out;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto k = Jwk::fromJson((*keys)[i]);
    if (!k || (!k->use().empty() && k->use() != "sig")) continue;
    out.push_back(std::move(*k));
  }
  return out;
}

Task<Result<Verified>> StaticKeySet::verify(std::string token, std::vector<std::string> algorithms) {
  co_return verifyCompact(token, keys_, algorithms);
}

// ---------------------------------------------------------------- RemoteKeySet

namespace {

// One fetch that every verification waiting for it shares.
struct Fetch {
  Event done;
};

}  // namespace

struct RemoteKeySet::State {
  std::string url;
  Clock* clock = nullptr;
  std::shared_ptr<http::Client> client;
  std::vector<Jwk> keys;
  std::uint64_t generation = 0;  // fetches that succeeded
  bool attempted = false;
  Clock::time_point lastAttempt;
  std::optional<Error> lastError;
  std::shared_ptr<Fetch> inflight;
};

namespace {

using State = RemoteKeySet::State;

Result<std::vector<Jwk>> fetchKeys(http::Client& client, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.header.set("Accept", "application/json");
  QRY_TRY(auto resp, client.send(req));
  if (resp.status != 200) return fail(fmt::format("unexpected status {}", resp.status));
  return parseKeySet(resp.body);
}

// Runs beside the verifications that wait for it, so that one of them being
// cancelled does not cancel the fetch the others share.
Task<void> runFetch(std::shared_ptr<State> s, std::shared_ptr<Fetch> f) {
  // Named apart from the co_await: g++ 12 destroys a capturing temporary
  // there twice.
  auto job = [client = s->client, url = s->url] { return fetchKeys(*client, url); };
  auto r = co_await offload(std::move(job));
  if (r) {
    s->keys = std::move(*r);
    ++s->generation;
    s->lastError.reset();
  } else {
    s->lastError = Error::wrap("jose: fetching key set " + s->url, std::move(r).error());
  }
  s->inflight.reset();
  f->done.set();
}

// Waits for the fetch in flight; else starts one when the cache is empty or
// `stale`, and the interval since the last one has passed.
Task<void> refresh(std::shared_ptr<State> s, bool stale) {
  if (!s->inflight) {
    bool wanted = s->generation == 0 || stale;
    bool allowed = !s->attempted || s->clock->now() - s->lastAttempt >= kMinRefetchInterval;
    if (!wanted || !allowed) co_return;
    s->attempted = true;
    s->lastAttempt = s->clock->now();
    s->inflight = std::make_shared<Fetch>();
    spawn(co_await asio::this_coro::executor, runFetch(s, s->inflight), "key set fetch");
  }
  auto f = s->inflight;
  (void)co_await f->done.wait();
}

}  // namespace

RemoteKeySet::RemoteKeySet(std::string url, RemoteKeySetOptions options) : state_(std::make_shared<State>()) {
  state_->url = std::move(url);
  state_->clock = options.clock ? options.clock : &steadyClock();
  options.client.timeout = kKeySetFetchTimeout;
  if (options.client.maxBodyBytes == 0) options.client.maxBodyBytes = kMaxKeySetBytes;
  state_->client = std::make_shared<http::Client>(std::move(options.client));
}

RemoteKeySet::~RemoteKeySet() = default;

Task<Result<Verified>> RemoteKeySet::verify(std::string token, std::vector<std::string> algorithms) {
  auto s = state_;
  // Forged or malformed tokens are refused before they can cause a fetch.
  QRY_CO_TRY(auto jws, detail::parseCompact(token));
  QRY_CO_TRY(auto alg, detail::checkAlgorithm(jws, algorithms));
  (void)alg;
  co_await refresh(s, false);
  if (s->generation == 0) co_return fail(s->lastError ? *s->lastError : Error("jose: key set not fetched"));
  auto seen = s->generation;
  bool miss = false;
  auto r = detail::verifyWithKeys(jws, s->keys, algorithms, &miss);
  if (r || !miss) co_return r;
  co_await refresh(s, true);
  if (s->generation == seen) co_return r;
  co_return detail::verifyWithKeys(jws, s->keys, algorithms);
}

}  // namespace qrytide::platform::jose
