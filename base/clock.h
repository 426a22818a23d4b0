#pragma once

#include <cstdint>
#include <string>

namespace sondaline {

// Wall clock: whole seconds since the Unix epoch. Used for every stored time.
[[nodiscard]] int64_t unixTimeSeconds();
// Steady clock in milliseconds with an arbitrary origin. Used for every timeout and rate.
[[nodiscard]] int64_t monotonicMillis();
// "YYYY-MM-DD HH:MM:SS" in the local time zone.
[[nodiscard]] std::string formatLocalTime(int64_t unixSeconds);

}  // namespace sondaline
