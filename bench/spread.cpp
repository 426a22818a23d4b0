/*
 * Sorts its own copy of the values and takes the two ends and the middle.
 */
#include "bench/spread.h"

#include <algorithm>

namespace sondaline {

Spread spreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  spread.count = n;
  spread.low = values.front();
  spread.high = values.back();
  // An even count averages the two middle values: {1, 3, 8, 9} gives (3 + 8) / 2 = 5.5.
  spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return spread;
}

}  // namespace sondaline
