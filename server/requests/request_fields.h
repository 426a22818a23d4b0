#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/command.h"

namespace sondaline {

// The clid named by `key` in group 0, or nothing when it is absent, malformed or
// above 65535. Cutting a larger number to 16 bits would address some other client.
[[nodiscard]] inline std::optional<uint16_t> clidField(const Command& request,
                                                       std::string_view key) {
  const uint64_t value = request.getUint(key);
  if (value == 0 || value > UINT16_MAX) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace sondaline
