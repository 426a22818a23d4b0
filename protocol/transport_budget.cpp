#include "protocol/transport_budget.h"

#include <algorithm>

namespace sondaline {

bool TransportBudget::tryReserve(size_t bytes) {
  if (bytes > limit_ - used_) return false;
  used_ += bytes;
  return true;
}

void TransportBudget::release(size_t bytes) {
  // Clamped so that a bookkeeping fault cannot wrap the count and disable the limit.
  used_ -= std::min(bytes, used_);
}

}  // namespace sondaline
