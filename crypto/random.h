#pragma once

#include <cstddef>

#include "base/encoding.h"

namespace sondaline {

// `count` bytes from the system's secure random source.
[[nodiscard]] Bytes randomBytes(size_t count);

}  // namespace sondaline
