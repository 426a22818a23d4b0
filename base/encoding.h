#pragma once

#include <cstddef>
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

// Writes the low `bytes` bytes of `value` at `at`, most significant first.
inline void putBigEndian(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> ((bytes - 1 - i) * 8));
}
// Appends the low `bytes` bytes of `value`, most significant first.
inline void appendBigEndian(Bytes& out, uint64_t value, size_t bytes) {
  out.resize(out.size() + bytes);
  putBigEndian(out.data() + out.size() - bytes, value, bytes);
}
// Reads `bytes` bytes at `at` as a big-endian number. Requires at + bytes <= data.size().
[[nodiscard]] inline uint64_t readBigEndian(std::span<const uint8_t> data, size_t at,
                                            size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | data[at + i];
  return value;
}

// Standard base64 with "=" padding, no line breaks.
[[nodiscard]] std::string base64Encode(std::span<const uint8_t> bytes);
// Lenient: skips padding, line breaks and foreign characters; drops leftover bits.
// Never fails; callers check the decoded size themselves.
[[nodiscard]] Bytes base64Decode(std::string_view text);
// Lower-case, high nibble first.
[[nodiscard]] std::string hexEncode(std::span<const uint8_t> bytes);

}  // namespace sondaline
