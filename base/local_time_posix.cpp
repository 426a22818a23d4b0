/*
 * Local calendar conversion on POSIX through the reentrant localtime_r.
 */
#include <time.h>

#include "base/local_time.h"

namespace sondaline {

bool localCalendarTime(int64_t unixSeconds, std::tm& out) {
  const time_t seconds = static_cast<time_t>(unixSeconds);
  return localtime_r(&seconds, &out) != nullptr;
}

}  // namespace sondaline
