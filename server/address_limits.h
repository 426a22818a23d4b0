#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/endpoint.h"
#include "server/rate_limit.h"
#include "server/token_bucket.h"

namespace sondaline {

// Handshake packets allowed per source address (IPv4 address or IPv6 /64).
inline constexpr int64_t kHandshakeRatePerSecond = 20;
inline constexpr int64_t kHandshakeBurst = 10;
// Password checks (server password at sign-in, channel passwords) per source address.
inline constexpr int kPasswordChecksPerWindow = 5;
inline constexpr int64_t kPasswordWindowMs = 10000;
// New identities (users rows, kept for good) per source address.
inline constexpr int kNewIdentitiesPerWindow = 8;
inline constexpr int64_t kNewIdentityWindowMs = 300000;
// Stored chat messages per source address: 1 a second with a burst of 20, so one
// address adds at most 86,400 messages (about 120 MB) a day.
inline constexpr int64_t kStoredMessagesPerSecond = 1;
inline constexpr int64_t kStoredMessageBurst = 20;
// What all addresses together may do, so that many addresses cannot multiply the
// per-address rates: stored messages server-wide (at most 1,728,000 a day), and
// server-wide chat, which every signed-in client is sent.
inline constexpr int64_t kServerStoredMessagesPerSecond = 20;
inline constexpr int64_t kServerStoredMessageBurst = 200;
inline constexpr int64_t kServerWideChatPerSecond = 10;
inline constexpr int64_t kServerWideChatBurst = 30;
// Entries of each per-address table; beyond it the least recently used is replaced.
inline constexpr size_t kAddressTableCapacity = 65536;

// The per-address limits (handshake packets, password checks, new identities, stored
// messages) and the server-wide chat budgets they share. Times are monotonic
// milliseconds. Requires the server lock.
class AddressLimits {
 public:
  // Counts one handshake packet from `from`. False when the address is over its rate
  // or has no key; the packet is then dropped before any cryptography.
  [[nodiscard]] bool allowHandshake(const Endpoint& from, int64_t now);
  // Counts one password check for the address of `from`. False, counting nothing,
  // when that address already had kPasswordChecksPerWindow within kPasswordWindowMs;
  // the caller then answers ErrorSlowDown without hashing.
  [[nodiscard]] bool allowPasswordCheck(const Endpoint& from, int64_t now);
  // Counts one new identity signing in from `from`; false (nothing counted) when the
  // address made kNewIdentitiesPerWindow within kNewIdentityWindowMs.
  [[nodiscard]] bool allowNewIdentity(const Endpoint& from, int64_t now);
  // Takes one stored message from the bucket of `from`'s address and one from the
  // server's; false when either is empty.
  [[nodiscard]] bool allowStoredMessage(const Endpoint& from, int64_t now);
  // Takes one server-wide chat message from the server's bucket; false when empty.
  [[nodiscard]] bool allowServerWideChat(int64_t now);
  // Forgets addresses that have been quiet long enough to start afresh.
  void evictIdle(int64_t now);

  [[nodiscard]] const TokenBucketLimiter& handshakeLimiter() const { return handshake_; }
  [[nodiscard]] const SlidingWindowLimiter& passwordLimiter() const { return password_; }
  // Switches every limit off or on, for measuring what they change.
  void setEnabledForTest(bool enabled) { enabled_ = enabled; }

 private:
  TokenBucketLimiter handshake_{kHandshakeRatePerSecond, kHandshakeBurst, kAddressTableCapacity};
  SlidingWindowLimiter password_{kPasswordChecksPerWindow, kPasswordWindowMs,
                                 kAddressTableCapacity};
  SlidingWindowLimiter newIdentity_{kNewIdentitiesPerWindow, kNewIdentityWindowMs,
                                    kAddressTableCapacity};
  TokenBucketLimiter storedMessage_{kStoredMessagesPerSecond, kStoredMessageBurst,
                                    kAddressTableCapacity};
  TokenBucket serverStoredMessages_{kServerStoredMessagesPerSecond, kServerStoredMessageBurst};
  TokenBucket serverWideChat_{kServerWideChatPerSecond, kServerWideChatBurst};
  bool enabled_ = true;
};

}  // namespace sondaline
