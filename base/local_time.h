#pragma once

#include <cstdint>
#include <ctime>

namespace sondaline {

// Converts Unix seconds to the calendar time of the local time zone (daylight saving
// applied). False when the platform cannot convert the value.
[[nodiscard]] bool localCalendarTime(int64_t unixSeconds, std::tm& out);

}  // namespace sondaline
