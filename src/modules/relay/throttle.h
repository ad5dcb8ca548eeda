// What a sign-in gate keeps between attempts: a brake on guessing, and the
// basic credentials it has verified lately. Each gate of each rule has its
// own; they live on the loop.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/digest.h"

namespace qrytide::relay {

// Wrong attempts in a row that are checked at once; each one after them
// closes the gate for a delay that starts at kFirstLockout and doubles up to
// kMaxLockout. A six-digit passcode (three time steps accepted) then takes
// years to guess rather than a minute and a half.
inline constexpr int kFreeAttempts = 5;
inline constexpr std::chrono::seconds kFirstLockout{30};
inline constexpr std::chrono::minutes kMaxLockout{15};

// How a gate took one attempt: checked and right or wrong, or not checked
// because the gate is closed for a while.
enum class Attempt { right, wrong, refused };

class Throttle {
 public:
  explicit Throttle(platform::Clock& clock) : clock_(clock) {}

  // How long attempts are still refused; zero when the next one is checked.
  platform::Clock::duration refusedFor() const;
  void failed();
  // A right attempt opens the gate and forgets the count.
  void succeeded();

 private:
  platform::Clock& clock_;
  int failures_ = 0;
  platform::Clock::time_point until_{};
};

// The refusal's text for a visitor: "Too many failed attempts: try again in 30 seconds."
// ("1 second" when one is left).
std::string refusalText(platform::Clock::duration wait);
// Whole seconds, rounded up, for a Retry-After header.
std::string retryAfter(platform::Clock::duration wait);

// Basic credentials verified lately, kept as digests of the Authorization
// value: a browser sends them with every request, and each would otherwise
// cost a derivation on the worker pool. An entry lasts kRememberFor; at most
// kMaxRemembered are kept, the oldest dropped first. They belong to the gate
// of one version of a rule and go with it when the rule changes.
inline constexpr std::chrono::minutes kRememberFor{5};
inline constexpr std::size_t kMaxRemembered = 64;

class RememberedCredentials {
 public:
  explicit RememberedCredentials(platform::Clock& clock) : clock_(clock) {}

  bool contains(std::string_view authorization);
  void add(std::string_view authorization);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    platform::Sha256Digest digest;
    platform::Clock::time_point expires;
  };
  void dropExpired();

  platform::Clock& clock_;
  std::list<Entry> entries_;  // the oldest first
};

}  // namespace qrytide::relay
