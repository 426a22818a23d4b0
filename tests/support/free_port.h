#pragma once

#include <cstdint>

namespace sondaline::test {

// A UDP port that was free a moment ago (bound with port 0 and released); 0 if none
// could be found.
[[nodiscard]] uint16_t freeUdpPort();

}  // namespace sondaline::test
