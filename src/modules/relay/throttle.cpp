// Throttle and RememberedCredentials.
#include "modules/relay/throttle.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "platform/digest.h"

namespace qrytide::relay {

using Duration = platform::Clock::duration;

Duration Throttle::refusedFor() const {
  auto now = clock_.now();
  return until_ > now ? until_ - now : Duration::zero();
}

// The fifth failure in a row already closes the gate. The count outlives the delay, and only
// succeeded() clears it, so one more wrong attempt after a 30-second wait closes the gate for 60.
void Throttle::failed() {
  ++failures_;
  if (failures_ < kFreeAttempts) return;
  // Doubling stops well before the shift could overflow.
  const int doublings = std::min(failures_ - kFreeAttempts, 10);
  // The fifth failure gives 30 s and the ninth 480 s; the tenth would give 960 s and is cut to
  // 900.
  const Duration delay = std::min<Duration>(kFirstLockout * (1 << doublings), kMaxLockout);
  until_ = clock_.now() + delay;
}

void Throttle::succeeded() {
  failures_ = 0;
  until_ = {};
}

std::string retryAfter(Duration wait) {
  // Rounding up keeps a visitor from coming back early: 29.2 s left is told as 30.
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count());
}

std::string refusalText(Duration wait) {
  const auto seconds = retryAfter(wait);
  return fmt::format("Too many failed attempts: try again in {} {}.", seconds, seconds == "1" ? "second" : "seconds");
}

void RememberedCredentials::dropExpired() {
  // Every entry gets the same lifetime and joins at the back, so the scan can stop at the first
  // live one.
  const auto now = clock_.now();
  while (!entries_.empty() && entries_.front().expires <= now) entries_.pop_front();
}

bool RememberedCredentials::contains(std::string_view authorization) {
  dropExpired();
  const auto d = platform::sha256(authorization);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0; });
}

void RememberedCredentials::add(std::string_view authorization) {
  dropExpired();
  const auto d = platform::sha256(authorization);
  // Erasing the duplicate before the size check keeps a repeat from pushing out another entry when
  // the list is full.
  std::erase_if(entries_, [&](const Entry& e) { return e.digest == d; });
  if (entries_.size() >= kMaxRemembered) entries_.pop_front();
  entries_.push_back(Entry{d, clock_.now() + kRememberFor});
}

}  // namespace qrytide::relay
