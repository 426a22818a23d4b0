#pragma once

#include <cstdint>
#include <optional>

namespace sondaline {

// A refill rate: at most `burst` tokens, refilled at `perSecond`, counted in thousandths
// of a token so that slow rates refill smoothly. Shared by every kind of token bucket.
struct TokenRate {
  TokenRate(int64_t perSecond, int64_t burst);

  // The thousandths held after `milliTokens` refilled for `elapsedMs`; a negative time (a
  // clock that went back) refills nothing.
  [[nodiscard]] int64_t refill(int64_t milliTokens, int64_t elapsedMs) const;

  int64_t perSecond;
  int64_t burstMilli;
  // Whole milliseconds, rounded up, after which any bucket is full again.
  int64_t fullRefillMs;
};

// One token bucket at a TokenRate, starting full. Times are monotonic milliseconds. A
// value type; the owner serialises calls.
class TokenBucket {
 public:
  TokenBucket(int64_t perSecond, int64_t burst);

  // Takes one token; false (nothing taken) when the bucket is empty.
  [[nodiscard]] bool take(int64_t now);
  // Whole tokens available at `now`.
  [[nodiscard]] int64_t available(int64_t now);

 private:
  void refill(int64_t now);

  TokenRate rate_;
  int64_t milliTokens_;
  std::optional<int64_t> refilledAt_;
};

}  // namespace sondaline
