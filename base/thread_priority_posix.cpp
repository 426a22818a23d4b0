#include "base/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sondaline {

bool lowerCurrentThreadPriority() {
  // On Linux a nice value belongs to the thread named by its id, not to the process.
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return false;
  const int lowered = std::min(current + 10, 19);
  return lowered > current && ::setpriority(PRIO_PROCESS, thread, lowered) == 0;
}

}  // namespace sondaline
