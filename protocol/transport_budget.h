#pragma once

#include <cstddef>

namespace sondaline {

// A server keeps all its connections' buffers within this many bytes unless it chooses
// otherwise: 1,000 connections at their signed-in limits could hold gigabytes.
inline constexpr size_t kDefaultTransportBudgetBytes = size_t{96} << 20;

// Bytes that the connections of one server may hold in their buffers together beyond
// what each holds uncharged (ConnectionLimits::unchargedBytes): received fragments
// waiting for reordering or reassembly and sent ones waiting for their ack. The most a
// server holds is therefore the limit plus connections times their uncharged share.
// Shared by reference; it must outlive every connection that uses it. Not thread-safe:
// use it under the same lock as those connections.
class TransportBudget {
 public:
  explicit TransportBudget(size_t limitBytes) : limit_(limitBytes) {}
  TransportBudget(const TransportBudget&) = delete;
  TransportBudget& operator=(const TransportBudget&) = delete;

  // Takes `bytes` if they fit under the limit; false leaves the budget unchanged.
  [[nodiscard]] bool tryReserve(size_t bytes);
  // Gives back bytes taken by tryReserve; never more than are in use.
  void release(size_t bytes);

  [[nodiscard]] size_t used() const { return used_; }
  [[nodiscard]] size_t limit() const { return limit_; }
  [[nodiscard]] size_t available() const { return limit_ - used_; }

 private:
  const size_t limit_;
  size_t used_ = 0;
};

}  // namespace sondaline
