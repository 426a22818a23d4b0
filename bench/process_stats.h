#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace sondaline {

// CPU time a process has used, all its threads together, in nanoseconds. The source is
// chosen once, so that differences between readings are consistent: the scheduler's
// per-thread run times when the system offers them (nanosecond resolution; threads
// that end take their time with them), else the user and system clock ticks (10 ms).
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid);
  // Empty when the process cannot be read.
  [[nodiscard]] std::optional<int64_t> read() const;
  [[nodiscard]] bool precise() const { return precise_; }

 private:
  pid_t pid_;
  bool precise_ = false;
};
// CPU time of the calling thread, in nanoseconds.
[[nodiscard]] int64_t threadCpuNanos();
// Resident memory of a process in bytes; empty when it cannot be read.
[[nodiscard]] std::optional<int64_t> residentBytes(pid_t pid);
// Nanoseconds of a steady clock, for timestamps inside this process.
[[nodiscard]] int64_t steadyNanos();

}  // namespace sondaline
