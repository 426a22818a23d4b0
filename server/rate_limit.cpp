/*
 * Implements the two per-address limiters on top of BoundedAddressTable, whose index hashes
 * addresses with a key drawn at random once per process. The token bucket keeps thousandths of a
 * token and refills from the time elapsed since its last call. The sliding window keeps a ring of
 * the last limit_ accepted event times for each address.
 */
#include "server/rate_limit.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/random.h"

namespace sondaline {
namespace {

const Bytes& hashKey() {
  // Made on the first hash and kept for the life of the process, so every table hashes an address
  // the same way.
  static const Bytes key = randomBytes(crypto_shorthash_KEYBYTES);
  return key;
}

}  // namespace

size_t AddressKeyHash::operator()(const AddressKey& key) const {
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), key.bytes.data(), key.bytes.size(), hashKey().data());
  size_t value = 0;
  // Folds the leading output bytes, first byte highest, into a size_t, taking as many as fit.
  for (size_t i = 0; i < sizeof(value) && i < out.size(); ++i) value = (value << 8) | out[i];
  return value;
}

TokenBucketLimiter::TokenBucketLimiter(int64_t perSecond, int64_t burst, size_t capacity)
    : rate_(perSecond, burst), table_(capacity) {}

bool TokenBucketLimiter::allow(const AddressKey& key, int64_t now) {
  bool created = false;
  Bucket& bucket = table_.touch(key, now, created);
  // A new address starts with a full burst; a known one is refilled for the milliseconds since it
  // was last touched.
  bucket.milliTokens =
      created ? rate_.burstMilli : rate_.refill(bucket.milliTokens, now - bucket.refilledAt);
  bucket.refilledAt = now;
  // One token is 1000 milliTokens: with 1500 left, a call takes 1000 and leaves 500, and the next
  // call fails until the refill reaches 1000.
  if (bucket.milliTokens < 1000) return false;
  bucket.milliTokens -= 1000;
  return true;
}

void TokenBucketLimiter::evictIdle(int64_t now) {
  table_.evictIdle(now, rate_.fullRefillMs);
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
  // With the ring full, the oldest time is the limit_-th most recent event. With limit 3 and
  // windowMs 1000, after events at 0, 100 and 200, a call at 900 is refused, while one at 1000
  // replaces slot 0 and moves oldest to 1.
  if (now - window.times[static_cast<size_t>(window.oldest)] < windowMs_) return false;
  window.times[static_cast<size_t>(window.oldest)] = now;
  window.oldest = (window.oldest + 1) % limit_;
  return true;
}

}  // namespace sondaline
