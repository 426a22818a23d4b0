#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace sondaline {

inline constexpr size_t kMacSize = 32;

// HMAC-SHA-512-256 of `message`, 32 bytes. The key is cut or zero-padded to 32 bytes,
// so callers should pass a full 32-byte random secret.
[[nodiscard]] Bytes computeMac(std::span<const uint8_t> key, std::span<const uint8_t> message);

// False for different lengths; otherwise compares in time independent of where the
// bytes differ.
[[nodiscard]] bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace sondaline
