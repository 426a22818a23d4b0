#include "base/thread_priority.h"

#include <windows.h>

namespace sondaline {

bool lowerCurrentThreadPriority() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

}  // namespace sondaline
