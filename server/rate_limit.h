#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "server/address_key.h"
#include "server/token_bucket.h"

namespace sondaline {

// Seeded per process (SipHash), so a flood of chosen addresses cannot aim at one
// bucket of the table's index.
struct AddressKeyHash {
  [[nodiscard]] size_t operator()(const AddressKey& key) const;
};

// Per-address state with a fixed upper bound on entries. When full, a new address
// takes the place of the least recently used one, so a flood of spoofed addresses
// costs a bounded amount of memory and evicts only addresses that went quiet longest.
template <typename State>
class BoundedAddressTable {
 public:
  explicit BoundedAddressTable(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The state of `key`, marked used at `now`; `created` says whether it was just made
  // (from State{}).
  State& touch(const AddressKey& key, int64_t now, bool& created) {
    const auto found = index_.find(key);
    if (found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      found->second->lastUsed = now;
      created = false;
      return found->second->state;
    }
    if (order_.size() >= capacity_) {
      // Reuse the oldest node rather than allocating a new one.
      index_.erase(order_.back().key);
      order_.splice(order_.begin(), order_, std::prev(order_.end()));
      order_.front() = Entry{key, State{}, now};
    } else {
      order_.push_front(Entry{key, State{}, now});
    }
    index_.emplace(key, order_.begin());
    created = true;
    return order_.front().state;
  }

  // Drops every entry not used for at least `idleMs`; the list is kept in order of
  // use, so this stops at the first recent one.
  void evictIdle(int64_t now, int64_t idleMs) {
    while (!order_.empty() && now - order_.back().lastUsed >= idleMs) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  [[nodiscard]] size_t size() const { return order_.size(); }
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    AddressKey key;
    State state;
    int64_t lastUsed = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  size_t capacity_;
  Order order_;
  std::unordered_map<AddressKey, typename Order::iterator, AddressKeyHash> index_;
};

// A token bucket per address: `burst` tokens at most, refilled at `perSecond`; each
// allowed event takes one. Times are monotonic milliseconds.
class TokenBucketLimiter {
 public:
  TokenBucketLimiter(int64_t perSecond, int64_t burst, size_t capacity);

  // Takes a token for `key`; false (nothing taken) when its bucket is empty.
  [[nodiscard]] bool allow(const AddressKey& key, int64_t now);
  // Forgets buckets that have refilled completely; they behave as new ones anyway.
  void evictIdle(int64_t now);
  [[nodiscard]] size_t size() const { return table_.size(); }

 private:
  struct Bucket {
    int64_t milliTokens = 0;
    int64_t refilledAt = 0;
  };

  TokenRate rate_;
  BoundedAddressTable<Bucket> table_;
};

// At most `limit` (1 to 8) events per address in any `windowMs` span; refused
// attempts are not counted.
class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(int limit, int64_t windowMs, size_t capacity);

  // Records one event for `key`; false (nothing recorded) when the window is full.
  [[nodiscard]] bool allow(const AddressKey& key, int64_t now);
  // Forgets addresses whose every event has left the window.
  void evictIdle(int64_t now) { table_.evictIdle(now, windowMs_); }
  [[nodiscard]] size_t size() const { return table_.size(); }

 private:
  static constexpr int kMaxLimit = 8;
  struct Window {
    std::array<int64_t, kMaxLimit> times{};  // ring of the last `limit` event times
    int count = 0;
    int oldest = 0;
  };

  int limit_;
  int64_t windowMs_;
  BoundedAddressTable<Window> table_;
};

}  // namespace sondaline
