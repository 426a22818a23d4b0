/*
 * Linux affinity and scheduling calls back the split of allowed CPUs between the bench and the
 * server, plus a compact text form of CPU lists.
 */
#include "bench/cpu_pinning.h"

#include <sched.h>

#include "base/text.h"

namespace sondaline {

CpuPlan planCpus() {
  CpuPlan plan;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return plan;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) return plan;
  // The highest allowed CPU goes to the bench and the rest to the server: allowed {0,1,2,3} gives
  // bench 3 and server {0,1,2}.
  plan.benchCpu = cpus.back();
  cpus.pop_back();
  plan.serverCpus = cpus;
  return plan;
}

bool pinCallingThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  }
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

bool useIdleClass(bool idle) {
  // Both SCHED_IDLE and SCHED_OTHER take priority 0, hence the zeroed parameters.
  const sched_param none{};
  return ::sched_setscheduler(0, idle ? SCHED_IDLE : SCHED_OTHER, &none) == 0;
}

std::string cpuListText(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size(); ++i) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += j > i ? formatText("%d-%d", cpus[i], cpus[j]) : std::to_string(cpus[i]);
    i = j;
  }
  return text;
}

}  // namespace sondaline
