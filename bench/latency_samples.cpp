/*
 * Bounded-memory latency recorder: add decimates once full, summary sorts a copy for percentiles.
 */
#include "bench/latency_samples.h"

#include <algorithm>

namespace sondaline {

void LatencySamples::add(int64_t nanos) {
  max_ = std::max(max_, nanos);
  // Keeps one sample in keepEvery_; seen_ counts every one and becomes the summary's count.
  if (seen_++ % keepEvery_ != 0) return;
  if (samples_.size() >= capacity_) {
    // Thin out: keep every other sample and from now on every other new one.
    size_t kept = 0;
    for (size_t i = 0; i < samples_.size(); i += 2) samples_[kept++] = samples_[i];
    samples_.resize(kept);
    keepEvery_ *= 2;
  }
  samples_.push_back(nanos);
}

void LatencySamples::clear() {
  samples_.clear();
  seen_ = 0;
  keepEvery_ = 1;
  max_ = 0;
}

LatencySummary LatencySamples::summary() const {
  LatencySummary result;
  result.count = static_cast<size_t>(seen_);
  if (samples_.empty()) return result;
  std::vector<int64_t> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double fraction) {
    // Nearest rank rounded down: 101 sorted samples put p99 at index 99.
    const size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[index]) / 1e6;
  };
  result.p50Ms = at(0.50);
  result.p99Ms = at(0.99);
  result.maxMs = static_cast<double>(max_) / 1e6;
  return result;
}

}  // namespace sondaline
