// Key sets that verify signatures: a fixed one, and one fetched from a
// provider's JWKS address and cached, for use on the loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/jose/jose.h"
#include "platform/loop.h"

namespace qrytide::platform::jose {

// The usable keys of a JWKS document {"keys":[…]}: keys of a type this module
// does not verify with, malformed ones and those whose "use" is not "sig" are
// skipped; only a document that is not of that shape is an error.
Result<std::vector<Jwk>> parseKeySet(std::string_view json);

class KeySet {
 public:
  virtual ~KeySet() = default;
  // Verifies a compact JWS as verifyCompact does, with this set's keys.
  virtual Task<Result<Verified>> verify(std::string token, std::vector<std::string> algorithms) = 0;
};

class StaticKeySet final : public KeySet {
 public:
  explicit StaticKeySet(std::vector<Jwk> keys) : keys_(std::move(keys)) {}
  Task<Result<Verified>> verify(std::string token, std::vector<std::string> algorithms) override;

 private:
  std::vector<Jwk> keys_;
};

// Limits of the remote key set: one fetch may take this long, and a fetch
// follows the one before no sooner than this, so that tokens with made-up
// key ids cannot make us hammer the provider.
inline constexpr std::chrono::seconds kKeySetFetchTimeout{10};
inline constexpr std::chrono::seconds kMinRefetchInterval{30};

struct RemoteKeySetOptions {
  http::ClientOptions client;  // its time limit is kKeySetFetchTimeout
  Clock* clock = &steadyClock();
};

// The keys at a JWKS address, fetched on first use with the HTTP client on
// the worker pool and kept. A token whose "kid" the cached keys lack (or,
// without a "kid", that none of them verifies) makes one new fetch, at most
// one per kMinRefetchInterval; verifications waiting meanwhile share that
// fetch. A failed fetch keeps the keys already known. Not thread-safe: use
// it from one loop.
class RemoteKeySet final : public KeySet {
 public:
  explicit RemoteKeySet(std::string url, RemoteKeySetOptions options = {});
  ~RemoteKeySet() override;
  Task<Result<Verified>> verify(std::string token, std::vector<std::string> algorithms) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qrytide::platform::jose
