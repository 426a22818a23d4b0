#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sondaline {

using Bytes = std::vector<uint8_t>;

[[nodiscard]] inline std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
[[nodiscard]] inline std::string asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Standard base64 with "=" padding, no line breaks.
[[nodiscard]] std::string base64Encode(std::span<const uint8_t> bytes);
// Lenient: skips padding, line breaks and foreign characters; drops leftover bits.
// Never fails; callers check the decoded size themselves.
[[nodiscard]] Bytes base64Decode(std::string_view text);
// Lower-case, high nibble first.
[[nodiscard]] std::string hexEncode(std::span<const uint8_t> bytes);

}  // namespace sondaline
