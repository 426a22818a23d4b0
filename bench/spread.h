#pragma once

#include <cstddef>
#include <vector>

namespace sondaline {

// The middle and the extremes of a few repeated measurements: single windows on a
// shared machine vary more than the differences one wants to see, so the figure is
// the median and the spread says how far to trust it.
struct Spread {
  size_t count = 0;
  double median = 0;  // the mean of the two middle values for an even count
  double low = 0;
  double high = 0;
};

// All zero for no values.
[[nodiscard]] Spread spreadOf(std::vector<double> values);

}  // namespace sondaline
