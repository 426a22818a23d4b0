#include "server/rate_limit.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/random.h"

namespace sondaline {
namespace {

const Bytes& hashKey() {
  static const Bytes key = randomBytes(crypto_shorthash_KEYBYTES);
  return key;
}

}  // namespace

size_t AddressKeyHash::operator()(const AddressKey& key) const {
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), key.bytes.data(), key.bytes.size(), hashKey().data());
  size_t value = 0;
  for (size_t i = 0; i < sizeof(value) && i < out.size(); ++i) value = (value << 8) | out[i];
  return value;
}

TokenBucketLimiter::TokenBucketLimiter(int64_t perSecond, int64_t burst, size_t capacity)
    : perSecond_(std::max<int64_t>(perSecond, 1)),
      burstMilli_(std::max<int64_t>(burst, 1) * 1000),
      // Whole milliseconds, rounded up, after which any bucket is full again.
      fullRefillMs_((burstMilli_ + perSecond_ - 1) / perSecond_),
      table_(capacity) {}

bool TokenBucketLimiter::allow(const AddressKey& key, int64_t now) {
  bool created = false;
  Bucket& bucket = table_.touch(key, now, created);
  if (created) {
    bucket.milliTokens = burstMilli_;
  } else {
    // A clock that stepped back refills nothing. Elapsed time is capped first so the
    // product cannot overflow.
    const int64_t elapsed = std::clamp<int64_t>(now - bucket.refilledAt, 0, fullRefillMs_);
    bucket.milliTokens = std::min(burstMilli_, bucket.milliTokens + elapsed * perSecond_);
  }
  bucket.refilledAt = now;
  if (bucket.milliTokens < 1000) return false;
  bucket.milliTokens -= 1000;
  return true;
}

void TokenBucketLimiter::evictIdle(int64_t now) {
  table_.evictIdle(now, fullRefillMs_);
}

SlidingWindowLimiter::SlidingWindowLimiter(int limit, int64_t windowMs, size_t capacity)
    : limit_(std::clamp(limit, 1, kMaxLimit)), windowMs_(windowMs), table_(capacity) {}

bool SlidingWindowLimiter::allow(const AddressKey& key, int64_t now) {
  bool created = false;
  Window& window = table_.touch(key, now, created);
  if (window.count < limit_) {
    window.times[static_cast<size_t>((window.oldest + window.count) % limit_)] = now;
    ++window.count;
    return true;
  }
  if (now - window.times[static_cast<size_t>(window.oldest)] < windowMs_) return false;
  window.times[static_cast<size_t>(window.oldest)] = now;
  window.oldest = (window.oldest + 1) % limit_;
  return true;
}

}  // namespace sondaline
