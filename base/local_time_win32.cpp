/*
 * Local calendar conversion on Windows through _localtime64_s, which returns zero on success.
 */
#include <time.h>

#include "base/local_time.h"

namespace sondaline {

bool localCalendarTime(int64_t unixSeconds, std::tm& out) {
  const __time64_t seconds = static_cast<__time64_t>(unixSeconds);
  return _localtime64_s(&out, &seconds) == 0;
}

}  // namespace sondaline
