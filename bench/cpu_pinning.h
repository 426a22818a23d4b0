#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sondaline {

// Which CPUs the bench's own loop and the server get. The bench polls without
// sleeping; when the kernel wakes the server on the bench's CPU, the server waits
// behind it for a whole time slice although another CPU is idle, and that wait would
// be measured as server latency. Keeping the two apart avoids it.
struct CpuPlan {
  int benchCpu = -1;            // -1: no pinning
  std::vector<int> serverCpus;  // every allowed CPU but the bench's
};

// Empty plan when fewer than two CPUs are allowed.
[[nodiscard]] CpuPlan planCpus();
// Restricts the calling thread (and processes or threads it starts afterwards) to
// `cpus`. False when the system refuses.
[[nodiscard]] bool pinCallingThread(const std::vector<int>& cpus);
// Puts the calling thread into the idle scheduling class (true) or back into the
// normal one (false). In the idle class it runs whenever its CPU has nothing else to
// do and yields at once to anything else, such as the kernel thread that finishes
// loopback deliveries when interrupts alone cannot keep up; a loop that never sleeps
// would otherwise hold those deliveries back for whole time slices. Threads started
// meanwhile inherit the class. False when the system refuses.
bool useIdleClass(bool idle);
// "0-2,5" style text.
[[nodiscard]] std::string cpuListText(const std::vector<int>& cpus);

}  // namespace sondaline
