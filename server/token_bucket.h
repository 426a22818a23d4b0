#pragma once

#include <cstdint>
#include <optional>

namespace sondaline {

// One token bucket: at most `burst` tokens, refilled at `perSecond`, starting full. Times
// are monotonic milliseconds. A value type; the owner serialises calls.
class TokenBucket {
 public:
  TokenBucket(int64_t perSecond, int64_t burst);

  // Takes one token; false (nothing taken) when the bucket is empty.
  [[nodiscard]] bool take(int64_t now);
  // Whole tokens available at `now`.
  [[nodiscard]] int64_t available(int64_t now);

 private:
  void refill(int64_t now);

  int64_t perSecond_;
  int64_t burstMilli_;
  int64_t fullRefillMs_;
  int64_t milliTokens_;
  std::optional<int64_t> refilledAt_;
};

}  // namespace sondaline
