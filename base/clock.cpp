/*
 * Reads the wall and steady clocks and renders wall-clock seconds as local calendar text through
 * the platform's localCalendarTime.
 */
#include "base/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/local_time.h"

namespace sondaline {

int64_t unixTimeSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t monotonicMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string formatLocalTime(int64_t unixSeconds) {
  std::tm local{};
  // A failed conversion prints the zeroed tm, "1900-01-00 00:00:00", instead of failing.
  if (!localCalendarTime(unixSeconds, local)) local = {};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

}  // namespace sondaline
