#pragma once

#include <cstdint>

namespace sondaline {

// The UDP port a server listens on and a client connects to when none is given.
inline constexpr uint16_t kDefaultPort = 9987;

}  // namespace sondaline
