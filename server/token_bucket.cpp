#include "server/token_bucket.h"

#include <algorithm>

namespace sondaline {

TokenRate::TokenRate(int64_t perSecond, int64_t burst)
    : perSecond(std::max<int64_t>(perSecond, 1)),
      burstMilli(std::max<int64_t>(burst, 1) * 1000),
      fullRefillMs((burstMilli + this->perSecond - 1) / this->perSecond) {}

int64_t TokenRate::refill(int64_t milliTokens, int64_t elapsedMs) const {
  // Capped first, so the product cannot overflow after a long quiet time.
  const int64_t elapsed = std::clamp<int64_t>(elapsedMs, 0, fullRefillMs);
  return std::min(burstMilli, milliTokens + elapsed * perSecond);
}

TokenBucket::TokenBucket(int64_t perSecond, int64_t burst)
    : rate_(perSecond, burst), milliTokens_(rate_.burstMilli) {}

void TokenBucket::refill(int64_t now) {
  if (refilledAt_) milliTokens_ = rate_.refill(milliTokens_, now - *refilledAt_);
  // A clock that went back is taken as no time passing.
  if (!refilledAt_ || now > *refilledAt_) refilledAt_ = now;
}

bool TokenBucket::take(int64_t now) {
  refill(now);
  if (milliTokens_ < 1000) return false;
  milliTokens_ -= 1000;
  return true;
}

int64_t TokenBucket::available(int64_t now) {
  refill(now);
  return milliTokens_ / 1000;
}

}  // namespace sondaline
