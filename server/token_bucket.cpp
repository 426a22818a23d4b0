#include "server/token_bucket.h"

#include <algorithm>

namespace sondaline {

TokenBucket::TokenBucket(int64_t perSecond, int64_t burst)
    : perSecond_(std::max<int64_t>(perSecond, 1)),
      burstMilli_(std::max<int64_t>(burst, 1) * 1000),
      // Past this long any bucket is full again, which also keeps the product below from
      // overflowing after a long quiet time.
      fullRefillMs_(burstMilli_ / perSecond_ + 1),
      milliTokens_(burstMilli_) {}

void TokenBucket::refill(int64_t now) {
  if (refilledAt_ && now > *refilledAt_) {
    const int64_t elapsed = std::min(now - *refilledAt_, fullRefillMs_);
    milliTokens_ = std::min(burstMilli_, milliTokens_ + elapsed * perSecond_);
  }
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
