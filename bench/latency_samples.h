#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sondaline {

struct LatencySummary {
  size_t count = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

// Latency samples in nanoseconds. Keeps at most `capacity` samples, spread evenly
// over the run by keeping every k-th once full, so memory stays bounded.
class LatencySamples {
 public:
  explicit LatencySamples(size_t capacity = 4000000) : capacity_(capacity) {}
  void add(int64_t nanos);
  void clear();
  // Percentiles of what was kept; the maximum covers every sample added.
  [[nodiscard]] LatencySummary summary() const;

 private:
  size_t capacity_;
  std::vector<int64_t> samples_;
  uint64_t seen_ = 0;
  uint64_t keepEvery_ = 1;
  int64_t max_ = 0;
};

}  // namespace sondaline
